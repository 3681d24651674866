#pragma once
// A small HTTP server on 127.0.0.1 for tests that need exact byte streams:
// every connection gets its own thread, its request is read up to the empty
// line and handed to the test's handler, which writes whatever it likes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velumo::test {

class HttpTestConnection {
public:
    HttpTestConnection(int fd, std::string request, const std::atomic<bool>& stop)
        : fd_(fd), request_(std::move(request)), stop_(stop) {}
    const std::string& request() const { return request_; }
    // The request line's target ("/path?query" or an absolute address).
    std::string target() const;
    bool send(std::string_view bytes);
    // Keeps the connection open until the client closes it, the server
    // stops, or `ms` pass.
    void hold(int ms);
    // Sleeps `ms`, cut short when the server stops.
    void pause(int ms);

private:
    int fd_;
    std::string request_;
    const std::atomic<bool>& stop_;
};

class HttpTestServer {
public:
    using Handler = std::function<void(HttpTestConnection&)>;
    // Listens on a free port of 127.0.0.1. The handler runs on the
    // connection's thread; the connection is closed when it returns.
    explicit HttpTestServer(Handler handler);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" + `path`.
    std::string url(std::string_view path) const;
    // Every request received so far, in order of arrival.
    std::vector<std::string> requests() const;

private:
    void acceptLoop();
    void serve(int fd);

    Handler handler_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptThread_;
};

// A complete response: `head` (status line and header lines, without the
// final empty line) and `body`.
std::string httpResponse(std::string_view head, std::string_view body);

}  // namespace velumo::test
