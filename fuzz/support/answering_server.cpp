#include "support/answering_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace velumo::fuzz {

AnsweringServer::AnsweringServer(bool everyAddress, Serve serve) : serve_(std::move(serve)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    port_ = ntohs(a.sin_port);
    std::thread([this] { run(); }).detach();
}

void AnsweringServer::setAnswer(std::string_view answer) {
    std::lock_guard l(lock_);
    answer_.assign(answer);
}

void AnsweringServer::run() {
    for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            // Served from the answer itself: a copy would be freed here once
            // the input has ended, which libFuzzer takes for a leak to look for.
            // The next answer waits for this connection's end.
            std::lock_guard l(lock_);
            serve_(fd, answer_);
        }
        ::close(fd);
    }
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace velumo::fuzz
