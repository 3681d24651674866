// The HTTP client's reading of responses on arbitrary bytes: a loopback
// server of this target's own answers every request with the input and
// closes, so that each download ends at once. Also the address, proxy and
// inflate readers on the same bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/answering_server.h"
#include "web/http_client.h"

using namespace velumo;

namespace {

// The whole request first: closing on unread bytes would reset the
// connection before the client read the answer.
void answer(int fd, const std::string& bytes) {
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    fuzz::sendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
}

fuzz::AnsweringServer& server() {
    static fuzz::AnsweringServer* s = [] {
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
        return new fuzz::AnsweringServer(false, answer);
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    fuzz::AnsweringServer& s = server();
    s.setAnswer(bytes);

    HttpClient::Limits limits;
    limits.connectSeconds = 1;
    limits.headerFirstByteSeconds = 1;
    limits.headerByteSeconds = 1;
    limits.bodySeconds = 1;
    limits.totalSeconds = 3;
    limits.maxHeader = 8 * 1024;
    limits.maxBody = 256 * 1024;
    limits.maxRedirects = 3;
    HttpClient http(limits);
    HttpClient::setConnectionMode(HttpClient::kDirect);
    std::string body;
    const bool ok = http.download("http://127.0.0.1:" + std::to_string(s.port()) + "/links.json", body);
    if (!ok && !body.empty())
        std::abort();  // a failure hands back no body
    if (body.size() > limits.maxBody)
        std::abort();
    http.headerValue("Content-Length");
    http.status();

    HttpClient::parseAddress(bytes);
    HttpClient::parseProxySetting(bytes);
    std::string out;
    inflateBody(bytes, 64 * 1024, out);
    if (out.size() > 64 * 1024)
        std::abort();
    return 0;
}
