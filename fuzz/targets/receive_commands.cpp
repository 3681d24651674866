// The receiving side's command loop on arbitrary conversations. The input is
// what a peer sends on one connection: its first byte says how much of the
// rest the listener had already read ahead (the record's first bytes), the
// rest comes through one end of a socket pair whose other end has sent it
// all and shut down, so that every read returns at once.
//
// A conversation that ends with the peer's connection may still wait
// legitimately for other connections (a folder's count of files). Such
// waits are ended the way the program ends them, by stopping the listener,
// after a short grace; what does not end even then is a hang for
// libFuzzer's -timeout.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/CFtsOption.h"
#include "transfer/ServerFileMsg.h"

using namespace velumo;
namespace fs = std::filesystem;

namespace {

constexpr auto kGrace = std::chrono::milliseconds(60);

struct Setup {
    fs::path root;
    std::unique_ptr<CFtsOption> options;
    HostTable hosts;

    Setup() {
        // tmpfs when there is one: every finished file is synced.
        std::string name = fs::is_directory("/dev/shm") ? "/dev/shm/velumo-fuzz-recv.XXXXXX"
                                                        : "/tmp/velumo-fuzz-recv.XXXXXX";
        const char* made = ::mkdtemp(name.data());
        if (!made)
            std::abort();
        root = made;
        static const fs::path removeAtExit = root;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(removeAtExit, ec);
        });
        fs::create_directories(root / "home/.config");
        fs::create_directories(root / "opt/velumo");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
        options = std::make_unique<CFtsOption>((root / "opt/velumo/velumo").string());
        options->setSaveDir(saveFolder().string());
        options->autoRecv = 2;
        options->longestTime = 1;
    }
    fs::path saveFolder() const { return root / "save"; }
};

Setup& setup() {
    static Setup s;
    return s;
}

// How many inputs needed the stop; shown at exit, as a hint when the
// executions per second drop.
std::atomic<long> inputs{0};
std::atomic<long> stopped{0};
const bool reportAtExit = [] {
    std::atexit([] {
        std::fprintf(stderr, "receive_commands: %ld of %ld inputs ended by stopping the listener\n",
                     stopped.load(), inputs.load());
    });
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    Setup& s = setup();
    ++inputs;
    // Files of an earlier input would be offered for resuming.
    std::error_code ec;
    fs::remove_all(s.saveFolder(), ec);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    const std::size_t ahead = std::min<std::size_t>({data[0] * 8u, size - 1, kFirstBytesMax});
    const std::uint8_t* rest = data + 1 + ahead;
    std::size_t left = size - 1 - ahead;
    while (left > 0) {
        const ssize_t n = ::send(fds[1], rest, left, MSG_NOSIGNAL);
        if (n <= 0)
            std::abort();  // the pair's buffer holds far more than -max_len
        rest += n;
        left -= static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    TaskTable table;
    ServerFileMsg service(*s.options, table, s.hosts);
    ServerFileMsg::Listener listener;  // never listens: only its stop flag is used
    service.SetOwner(&listener);
    service.SetOwnerCallback([](int, std::int32_t, std::string_view, std::string_view) {});
    {
        auto record = std::make_unique<ServerFileMsg::Record>(0);
        YFTrans_Recv accepted(fds[0]);
        record->socket.Attach(accepted);
        std::memcpy(record->buffer, data + 1, ahead);
        record->count = static_cast<std::int32_t>(ahead);

        std::mutex lock;
        std::condition_variable doneChanged;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock l(lock);
            if (!doneChanged.wait_for(l, kGrace, [&] { return done; })) {
                ++stopped;
                if (std::getenv("VELUMO_FUZZ_VERBOSE")) {
                    std::int32_t first = 0;
                    std::memcpy(&first, data + 1, std::min<std::size_t>(size - 1, 4));
                    std::fprintf(stderr, "stopped: %zu bytes, first code %d\n", size, first);
                }
                listener.Stop();
                service.Stop();
            }
        });
        service.Handle(*record);
        {
            std::lock_guard l(lock);
            done = true;
        }
        doneChanged.notify_all();
        watchdog.join();
    }
    // A socket made from a bare descriptor does not own it.
    ::close(fds[0]);
    // Drain the answers, so that the peer side closes cleanly.
    char sink[4096];
    while (::recv(fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(fds[1]);
    return 0;
}
