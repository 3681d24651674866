#include "support/presence_test_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace velumo::test {

SourcedClient::SourcedClient(const std::string& source, uint16_t port) {
    socket_.emplace(-1);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // The local port stays 0, so the system picks one. bind must come before connect, which would
    // otherwise choose the source address itself.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        fd_ = fd;
        socket_.emplace(fd_);
    } else if (fd >= 0) {
        ::close(fd);
    }
}

SourcedClient::~SourcedClient() {
    // The wrapper goes first, while the descriptor it refers to is still open.
    socket_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

bool SourcedClient::send(const std::string& bytes) {
    return connected() && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

Received readUntilClosed(int fd, int silenceMs) {
    Received r;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The silence timer starts anew with each chunk, so the whole read can last longer than
        // silenceMs.
        if (::poll(&p, 1, silenceMs) <= 0)
            return r;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            r.closed = true;
            return r;
        }
        r.bytes.append(buf, static_cast<size_t>(n));
    }
}

ScriptedPeer::ScriptedPeer(Script script) {
    listen_.create();
    listen_.bind(0);
    listen_.listen(5);
    port_ = listen_.localPort();
    thread_ = std::thread([this, script = std::move(script)] {
        pollfd p{listen_.handle(), POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1) {
            TcpSocket connection;
            try {
                if (listen_.accept(connection))
                    script(connection);
            } catch (...) {
            }
        }
        done_ = true;
    });
}

ScriptedPeer::~ScriptedPeer() {
    ::shutdown(listen_.handle(), SHUT_RDWR);  // ends a wait for a client that never came
    if (thread_.joinable())
        thread_.join();
}

bool ScriptedPeer::finish(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done_.load()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace velumo::test
