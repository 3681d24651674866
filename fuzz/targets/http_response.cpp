// The HTTP client's reading of responses on arbitrary bytes: a loopback
// server of this target's own answers every request with the input and
// closes, so that each download ends at once. Also the address, proxy and
// inflate readers on the same bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "web/CHttpSocket.h"

using namespace velumo;

namespace {

class Server {
public:
    Server() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        std::thread([this] { Run(); }).detach();  // lives as long as the process
    }
    int port() const { return port_; }
    void setAnswer(std::string_view answer) {
        std::lock_guard l(lock_);
        answer_.assign(answer);
    }

private:
    void Run() {
        for (;;) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // The whole request first: closing on unread bytes would reset
            // the connection before the client read the answer.
            std::string request;
            char buf[2048];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            std::string answer;
            {
                std::lock_guard l(lock_);
                answer = answer_;
            }
            std::size_t at = 0;
            while (at < answer.size()) {
                const ssize_t n = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += static_cast<std::size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
        }
    }

    int listen_ = -1;
    int port_ = 0;
    std::mutex lock_;
    std::string answer_;
};

Server& server() {
    static Server* s = [] {
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
        return new Server;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Server& s = server();
    s.setAnswer(bytes);

    CHttpSocket::Limits limits;
    limits.connectSeconds = 1;
    limits.headerFirstByteSeconds = 1;
    limits.headerByteSeconds = 1;
    limits.bodySeconds = 1;
    limits.totalSeconds = 3;
    limits.maxHeader = 8 * 1024;
    limits.maxBody = 256 * 1024;
    limits.maxRedirects = 3;
    CHttpSocket http(limits);
    CHttpSocket::SetConnectionMode(CHttpSocket::kDirect);
    std::string body;
    const bool ok = http.Download("http://127.0.0.1:" + std::to_string(s.port()) + "/links.json", body);
    if (!ok && !body.empty())
        std::abort();  // a failure hands back no body
    if (body.size() > limits.maxBody)
        std::abort();
    http.HeaderValue("Content-Length");
    http.Status();

    CHttpSocket::ParseAddress(bytes);
    CHttpSocket::ParseProxySetting(bytes);
    std::string out;
    inflateBody(bytes, 64 * 1024, out);
    if (out.size() > 64 * 1024)
        std::abort();
    return 0;
}
