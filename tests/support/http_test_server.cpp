/*
 * Accepts loopback connections on one thread and gives each a worker that reads the request
 * header, records it, runs the handler and closes the socket. Waits are cut into 20 ms polls so
 * that the shared stop flag is noticed soon without a wake-up descriptor. The mutex guards the
 * recorded requests and the growing worker list; the handler runs outside it, so connections can
 * be served side by side.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace velumo::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStepMs = 20;

// Reads up to and including the empty line after the request header, at
// most 64 KiB and 5 s.
std::string readRequest(int fd) {
    std::string request;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
           Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // A quiet step or a failed poll goes back to the loop condition, where the deadline
        // decides.
        if (::poll(&p, 1, kStepMs) <= 0) continue;
        char c;
        if (::recv(fd, &c, 1, 0) != 1) break;  // byte by byte: the rest stays unread
        request += c;
    }
    // Also reached on a close, the size limit or the time limit, so the text may be partial or
    // empty.
    return request;
}

}  // namespace

std::string HttpTestConnection::target() const {
    const auto first = request_.find(' ');
    const auto second = request_.find(' ', first + 1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so 6 characters from position 4 are
    // returned: "/a?b=1". Without a first space, first + 1 wraps to 0 and the second search fails
    // too.
    if (first == std::string::npos || second == std::string::npos) return {};
    return request_.substr(first + 1, second - first - 1);
}

bool HttpTestConnection::send(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error instead of a SIGPIPE that would end the test process.
        const ssize_t r = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r <= 0) return false;
        sent += static_cast<std::size_t>(r);
    }
    return true;
}

void HttpTestConnection::hold(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop_.load() && Clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kStepMs) <= 0) continue;
        char buffer[512];
        // Whatever else the client sends is read and dropped, so that its close can be seen behind
        // it.
        if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return;  // the client closed
    }
}

void HttpTestConnection::pause(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop_.load() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kStepMs)));
    }
}

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // A throwing constructor gets no destructor call, so the descriptor is closed here.
        if (listenFd_ >= 0) ::close(listenFd_);
        throw std::runtime_error("test HTTP server: no listening socket");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, since the loop uses the listening descriptor at once.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The flag ends the accept loop and any hold() or pause(). A handler blocked in some other way
// keeps the join below waiting until it returns.
HttpTestServer::~HttpTestServer() {
    stop_.store(true);
    acceptThread_.join();
    ::close(listenFd_);
    // The accept thread has ended, so nobody adds workers any more.
    for (auto& w : workers_) w.join();
}

std::string HttpTestServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpTestServer::acceptLoop() {
    while (!stop_.load()) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, kStepMs) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpTestServer::serve(int fd) {
    std::string request = readRequest(fd);
    {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a client that has its answer also finds its request
        // in requests().
        requests_.push_back(request);
    }
    HttpTestConnection connection(fd, std::move(request), stop_);
    handler_(connection);
    ::close(fd);
}

// Adds no header of its own: a Content-Length, if wanted, must be in `head`, which ends without a
// line break.
std::string httpResponse(std::string_view head, std::string_view body) {
    std::string r(head);
    r += "\r\n\r\n";
    r += body;
    return r;
}

}  // namespace velumo::test
