/*
 * Gives presence code one process-wide setting to work against: a host table with two stored
 * hosts, and a Unix socket that takes whatever is published. The first get() builds it in order:
 * scratch folder, list load, merges, listening socket, then a detached thread that reads the
 * socket. That thread and published() share only an atomic counter. The free functions supply TCP
 * connections from a chosen loopback address and a port that refuses them.
 */
#include "support/presence_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "app/message_pipe.h"
#include "tests/support/fixed_machine.h"
#include "support/scratch_folder.h"

namespace velumo::fuzz {
namespace fs = std::filesystem;

namespace {

// Hosts differ only in guid, address and source flags; the name follows the guid, so STORED0001
// becomes name-STORED0001.
HostItem stored(const char* guid, const char* address, std::uint8_t source) {
    HostItem h;
    h.cGuid = guid;
    h.cHostIp = address;
    h.cHostName = std::string("name-") + guid;
    h.cWorkGroup = "group";
    h.bChangeCount = 5;
    h.nSource = source;
    h.bVerType = 1;
    h.bVerMain = 1;
    h.bVerSec = 70;
    return h;
}

// Takes dotted IPv4 text only and aborts on anything else; port 0 leaves the choice to the kernel.
sockaddr_in loopback(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &a.sin_addr) != 1)
        std::abort();
    return a;
}

}  // namespace

PresenceStandIn& PresenceStandIn::get() {
    static PresenceStandIn* s = new PresenceStandIn;  // its thread runs to the end
    return *s;
}

PresenceStandIn::PresenceStandIn() : folder_(scratchFolder("velumo-fuzz-presence")) {
    pipeFolder_ = (folder_ / "pipes").string();
    fs::create_directories(pipeFolder_);
    list_ = std::make_unique<HostListFile>(table, HostListSettings{folder_.string() + "/", 6, folder_.string(), {}},
                                           test::fixedMachine());
    list_->load();
    HostItem a = stored(kStoredGuid, kStoredHost, kSourceFile);
    HostItem b = stored(kContactedGuid, kContactedHost, kSourceFile | kSourceContacted | kSourceReached);
    list_->merge(a, HostListFile::AfterMerge::kKeepFile);
    list_->merge(b, HostListFile::AfterMerge::kKeepFile);

    // The pipe, always there: a publisher never finds it busy.
    const std::string path = MessagePipe::socketPath(pipeFolder_, kPipeName);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
        std::abort();
    // The socket already listens here, so a connect made before the thread first accepts waits in
    // the backlog instead of being refused.
    std::thread([this, fd] { takePublications(fd); }).detach();
}

void PresenceStandIn::takePublications(int listening) {
    for (;;) {
        const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        char message[1024];
        // SOCK_SEQPACKET keeps message boundaries, so each recv() is one record; one longer than
        // 1024 bytes is cut but still counts once.
        while (::recv(client, message, sizeof message, 0) > 0) {
            ++published_;
        }
        ::close(client);
    }
}

int connectFrom(const char* source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port is picked by the connect: a bind to port 0 searches every
    // port in use, thousands of times a second.
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in from = loopback(source, 0);
    sockaddr_in to = loopback("127.0.0.1", port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
        std::abort();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // libFuzzer's timer interrupts a connect now and then; the
        // connection goes on, and is there once the socket is writable.
        pollfd p{fd, POLLOUT, 0};
        // Saved before poll() can overwrite errno. After EINTR, SO_ERROR replaces it with the
        // connect's real outcome, where 0 means connected.
        int err = errno;
        socklen_t len = sizeof err;
        if (err != EINTR || ::poll(&p, 1, 5000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
            err != 0) {
            std::fprintf(stderr, "connect from %s failed: %s\n", source, std::strerror(err));
            std::abort();
        }
    }
    // Lingering for 0 seconds turns the caller's close() into a reset, which drops data still
    // unsent.
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    return fd;
}

std::uint16_t refusingPort() {
    static const std::uint16_t port = [] {
        // Bound and never listening: nobody else gets the port meanwhile.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The wildcard address holds the port on every 127.0.0.x address at once; getsockname()
        // then tells which port the kernel picked.
        sockaddr_in a = loopback("0.0.0.0", 0);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        // The descriptor stays open until the process ends, which keeps the port taken; later
        // calls return the same number.
        return ntohs(a.sin_port);
    }();
    return port;
}

}  // namespace velumo::fuzz
