#pragma once
// A minimal HTTP/1.1 client for fetching one small document with GET: plain
// HTTP over one connection per request, with a fall-back to the HTTP proxy
// of the environment when the direct connection fails, 302 redirects,
// chunked bodies, gzip/deflate bodies and the UTF-8 byte-order mark undone.
// There is no TLS: "https" only changes the default port.
//
// Every wait is bounded: per read, and by one deadline for the whole
// download, so a server that never answers or never ends its body cannot
// hold the calling thread. Bodies beyond a size limit fail instead of
// growing without end.
#include "net/tcp_socket.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velumo {

struct HttpAddress {
    std::string scheme;  // "http" or "https" (lowercase)
    std::string host;    // a name or a dotted quad
    std::string path;    // from the first '/' after the host on; may be empty
    int port = 80;
};

struct HttpProxy {
    std::string host;
    int port = 0;
};

class HttpClient : public TcpSocket {
public:
    // Connection mode shared by every download of the process.
    static constexpr int kDirect = 0;
    static constexpr int kThroughProxy = 1;

    struct Limits {
        int connectSeconds = 5;          // per connection attempt
        int headerFirstByteSeconds = 4;  // until the response starts
        int headerByteSeconds = 1;       // between parts of the header
        int bodySeconds = 10;            // between parts of the body
        int totalSeconds = 60;           // the whole download, redirects included
        std::size_t maxHeader = 64 * 1024;
        std::size_t maxBody = 16 * 1024 * 1024;  // also the limit after inflating
        int maxRedirects = 10;                   // in a row
    };

    HttpClient() = default;
    explicit HttpClient(const Limits& limits) : limits_(limits) {}

    // Fetches `address`. True with the payload in `body` (possibly empty for
    // an empty document); false with an empty `body` when anything failed:
    // no connection, no header, a status other than 200 after redirects, too
    // many redirects, a body cut short or too large.
    bool download(const std::string& address, std::string& body);

    // Parses `address`, connects (directly, or through the proxy as the
    // connection mode says) and builds the request. An empty `cookie` sends
    // none. False on any failure.
    bool open(const std::string& address, std::string_view cookie = {});

    // The request text for `host`/`path`/`port`; with `throughProxy` the
    // address goes into the request line in absolute form.
    static std::string buildRequest(std::string_view host, std::string_view path, int port,
                                    std::string_view cookie, bool throughProxy);

    // Reads the response header; the first byte must come within
    // `firstByteSeconds`. Returns its length, 0 on failure.
    int readHeader(int firstByteSeconds);
    // The value of the header line `name` (case-insensitive), without the
    // blanks around it; nothing when there is no such line.
    std::optional<std::string> headerValue(std::string_view name) const;

    // Address parsing: "host[:port][/path]" or "scheme://host[:port][/path]".
    // Only http and https; the host must be a plain name or dotted quad, and
    // blanks and control characters are refused anywhere. A '#' fragment is
    // dropped.
    static std::optional<HttpAddress> parseAddress(std::string_view address);
    // A proxy setting "host:port", optionally written as a URL
    // ("http://host:port/"); anything else gives nothing.
    static std::optional<HttpProxy> parseProxySetting(std::string_view setting);
    // The proxy of the environment (http_proxy), if it names one.
    static std::optional<HttpProxy> proxyFromEnvironment();

    static int connectionMode();
    static void setConnectionMode(int mode);

    const std::string& headerText() const { return header_; }
    // The status code of the header read last, 0 when it has none.
    int status() const;
    const HttpAddress& requestAddress() const { return address_; }

private:
    enum class Received {
        Data,
        Closed,
        Failed
    };
    using Clock = std::chrono::steady_clock;

    void reset();
    bool fetch(const std::string& address, std::string& body);
    // Creates the socket and connects within the connect limit.
    bool connectTo(const std::string& host, int port);
    // `step` seconds, cut to what is left before the deadline; 0 when it passed.
    int stepWithinDeadline(int step) const;
    // Appends what arrives within `stepSeconds` (and before the deadline) to
    // the input buffer.
    Received receive(int stepSeconds);
    bool readBody(std::string& body);
    bool readBodyOfLength(std::size_t length, std::string& body);
    bool readChunkedBody(std::string& body);
    bool readBodyToClose(std::string& body);
    // The next redirect target for a Location value, relative paths resolved
    // against the current address.
    std::string redirectTarget(const std::string& location) const;

    Limits limits_;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::string request_;
    std::string header_;
    std::string input_;  // received bytes not yet taken
    HttpAddress address_;
    bool used_ = false;
    bool throughProxy_ = false;

    static std::atomic<int> connectionMode_;
};

enum class InflateResult {
    Inflated,     // `out` holds the inflated bytes
    NotInflated,  // not one complete gzip or zlib stream
    TooLarge,     // inflates to more than the limit
};
// Inflates a gzip or zlib stream (detected by its header) into `out`.
InflateResult inflateBody(std::string_view data, std::size_t maxOutput, std::string& out);

}  // namespace velumo
