// The asking side of the host query on arbitrary answers: a stub pipe of
// this target's own serves each input as the messages of one answer (split
// at 0x1E), and the reader of one host's message on the whole input.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/message_pipe.h"
#include "server/host_query.h"
#include "support/scratch_folder.h"

using namespace velumo;
namespace fs = std::filesystem;

namespace {

const std::string& pipeFolder() {
    static const std::string dir = fuzz::scratchFolder("velumo-fuzz-query").string();
    return dir;
}

// The stand-in of a running instance: its end of the pipe, listening from
// the first input on, answers each client with the input's messages (an
// empty one is not sent, as a pipe sends none) and ends the connection. It
// sends them without waiting, as a pipe's server does, for each to be read:
// that wait is a few milliseconds of the server's, and not the asker's.
class Answerer {
public:
    static Answerer& get() {
        static Answerer* a = new Answerer;  // its thread runs to the end
        return *a;
    }
    void start(std::string_view bytes) {
        std::lock_guard l(lock_);
        bytes_ = bytes;
        pending_ = true;
        changed_.notify_all();
    }
    void waitForEnd() {
        std::unique_lock l(lock_);
        changed_.wait(l, [&] { return !pending_; });
    }

private:
    Answerer() {
        const std::string path = MessagePipe::socketPath(pipeFolder(), kHostQueryPipeName);
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path.c_str());
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_, 1) != 0)
            std::abort();
        std::thread([this] { run(); }).detach();
    }
    void run() {
        std::unique_lock l(lock_);
        for (;;) {
            changed_.wait(l, [&] { return pending_; });
            l.unlock();
            answer(bytes_);
            l.lock();
            pending_ = false;
            changed_.notify_all();
        }
    }
    void answer(std::string_view bytes) const {
        // libFuzzer's timer may interrupt a wait: it goes on.
        pollfd p{listen_, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, 2000);
        } while (ready < 0 && errno == EINTR);
        if (ready != 1)
            return;
        int fd;
        do {
            fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return;
        std::size_t at = 0;
        while (at <= bytes.size()) {
            const std::size_t end = std::min(bytes.find('\x1e', at), bytes.size());
            const std::string_view message = bytes.substr(at, end - at);
            if (!message.empty() &&
                ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
                break;
            at = end + 1;
        }
        ::close(fd);
    }

    int listen_ = -1;
    std::mutex lock_;
    std::condition_variable changed_;
    bool pending_ = false;
    std::string_view bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto host = decodeKnownHost(bytes)) {
        const auto again = decodeKnownHost(encodeKnownHost(*host));
        if (!again || *again != *host)
            std::abort();
    }

    Answerer& stub = Answerer::get();
    stub.start(bytes);
    const auto hosts = askRunningInstance(pipeFolder(), 1000);
    stub.waitForEnd();
    if (hosts) {
        for (const KnownHost& h : *hosts) {
            if (h.name.find('\0') != std::string::npos)
                std::abort();  // NUL separates the fields
        }
    }
    return 0;
}
