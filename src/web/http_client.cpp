/*
 * Downloads a page over a socket with HTTP GET, following redirects, undoing chunked transfer and
 * compression, and enforcing limits on size and time. download() sets a deadline and calls
 * fetch(), which for each address runs open(), writes the request, reads the header and then the
 * body. Received bytes collect in input_: readHeader() moves the header out and leaves the start
 * of the body there for the body readers. Whether to connect directly or through a proxy is a mode
 * shared by all clients of the process, and open() switches it when a connection fails.
 */
#include "web/http_client.h"

#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

namespace velumo {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kInflateStep = 40960;
constexpr std::size_t kMaxChunkLine = 1024;

// Touches only A to Z, whatever the locale, which suits protocol words such as header names.
char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

std::string lowerText(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lowerAscii);
    return out;
}

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    c = lowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A decimal number made of digits only, at most `limit`.
std::optional<std::size_t> parseDecimal(std::string_view s, std::size_t limit) {
    // Without this check an empty string would pass as zero.
    if (s.empty()) return std::nullopt;
    std::size_t v = 0;
    for (char c : s) {
        if (!isDigit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::size_t>(c - '0');
        // Checking after each digit also stops long inputs early: with a limit of 65535, v never
        // gets past 655359, so it cannot wrap round to a small, valid-looking number.
        if (v > limit) return std::nullopt;
    }
    return v;
}

std::optional<int> parsePort(std::string_view s) {
    const auto v = parseDecimal(s, 65535);
    // Port 0 is refused, which leaves 1 to 65535.
    if (!v || *v == 0) return std::nullopt;
    return static_cast<int>(*v);
}

// Colons and brackets are not accepted, so IPv6 literals are refused.
bool isHostName(std::string_view host) {
    if (host.empty()) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
    });
}

bool hasBlankOrControl(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // control characters.
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F;
    });
}

}  // namespace

std::atomic<int> HttpClient::connectionMode_{HttpClient::kDirect};

int HttpClient::connectionMode() {
    return connectionMode_.load();
}

// Any value other than kThroughProxy is stored as kDirect, so the mode has just these two states.
void HttpClient::setConnectionMode(int mode) {
    connectionMode_.store(mode == kThroughProxy ? kThroughProxy : kDirect);
}

std::optional<HttpAddress> HttpClient::parseAddress(std::string_view address) {
    if (hasBlankOrControl(address)) return std::nullopt;
    if (const auto hash = address.find('#'); hash != std::string_view::npos) {
        address = address.substr(0, hash);
    }
    HttpAddress out;
    out.scheme = "http";
    std::string_view rest = address;
    const auto colon = address.find(':');
    // A colon belongs to a scheme only when a slash follows it. In "example.com:8080/x" a digit
    // follows, so the colon is left for the port; "http:/x" is refused because the second slash is
    // missing.
    if (colon != std::string_view::npos && colon + 1 < address.size() && address[colon + 1] == '/') {
        if (address.substr(colon, 3) != "://") return std::nullopt;
        out.scheme = lowerText(address.substr(0, colon));
        rest = address.substr(colon + 3);
    }
    if (out.scheme != "http" && out.scheme != "https") return std::nullopt;

    const auto slash = rest.find('/');
    const std::string_view hostPart = rest.substr(0, slash);
    out.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    const auto portColon = hostPart.find(':');
    if (portColon != std::string_view::npos) {
        const auto port = parsePort(hostPart.substr(portColon + 1));
        if (!port) return std::nullopt;
        out.port = *port;
        out.host = hostPart.substr(0, portColon);
    } else {
        out.port = out.scheme == "https" ? 443 : 80;
        out.host = hostPart;
    }
    if (!isHostName(out.host)) return std::nullopt;
    return out;
}

std::optional<HttpProxy> HttpClient::parseProxySetting(std::string_view setting) {
    setting = trimBlanks(setting);
    if (const auto sep = setting.find("://"); sep != std::string_view::npos) {
        if (!equalsIgnoreCase(setting.substr(0, sep), "http")) return std::nullopt;
        setting.remove_prefix(sep + 3);
    }
    setting = setting.substr(0, setting.find('/'));
    if (const auto at = setting.rfind('@'); at != std::string_view::npos) {
        setting.remove_prefix(at + 1);  // credentials are not used
    }
    const auto colon = setting.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto port = parsePort(setting.substr(colon + 1));
    const std::string_view host = setting.substr(0, colon);
    if (!port || !isHostName(host)) return std::nullopt;
    return HttpProxy{std::string(host), *port};
}

std::optional<HttpProxy> HttpClient::proxyFromEnvironment() {
    const char* value = std::getenv("http_proxy");
    if (!value || !*value) return std::nullopt;
    return parseProxySetting(value);
}

std::string HttpClient::buildRequest(std::string_view host, std::string_view path, int port,
                                     std::string_view cookie, bool throughProxy) {
    std::string r = "GET ";
    if (throughProxy) {
        r += "http://";
        r += host;
        if (port != 80) {
            r += ':';
            r += std::to_string(port);
        }
        if (path.empty() || path.front() != '/') r += '/';
        r += path;
    } else {
        // A request line needs a target; an address without a path means "/".
        r += path.empty() ? std::string_view("/") : path;
    }
    r += " HTTP/1.1\r\nHost:";
    r += host;
    r += "\r\n";
    if (!cookie.empty()) {
        r += "Cookie: ";
        r += cookie;
        r += "\r\n";
    }
    // The second line break ends the header. Because gzip is offered here, fetch() has to be ready
    // to inflate the body.
    r += "Accept-Encoding: gzip\r\n\r\n";
    return r;
}

// Leaves deadline_ alone, so the time limit set by download() keeps running when a redirect opens
// the next connection.
void HttpClient::reset() {
    close();
    request_.clear();
    header_.clear();
    input_.clear();
    throughProxy_ = false;
}

// Limits one wait to the time left: 0 means the deadline has passed, otherwise the result lies
// between 1 and `step`. Seconds are rounded up, so with 2.3 s left a step of 10 becomes 3 and a
// step of 2 stays 2. With 0.4 s left the result is 1, so a final wait may overrun the deadline by
// less than a second.
int HttpClient::stepWithinDeadline(int step) const {
    if (deadline_ == Clock::time_point::max()) return std::max(step, 1);
    const auto now = Clock::now();
    if (now >= deadline_) return 0;
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline_ - now).count();
    // The inner max keeps the upper bound at 1 or more, as std::clamp requires bounds in order.
    return static_cast<int>(std::clamp<int64_t>(left, 1, std::max(step, 1)));
}

bool HttpClient::connectTo(const std::string& host, int port) {
    const int t = stepWithinDeadline(limits_.connectSeconds);
    if (t <= 0 || !create()) return false;
    return connectTimed(host, static_cast<uint16_t>(port), t);
}

// Connects and prepares request_, but sends nothing; fetch() does the writing. The address and
// cookie are checked before any connection is made, so a refusal there leaves the connection mode
// as it was.
bool HttpClient::open(const std::string& address, std::string_view cookie) {
    if (used_) reset();
    const auto parsed = parseAddress(address);
    // A line break in the cookie would end its header line and start another one, so control
    // characters, tabs included, are refused.
    const bool cookieBreaksLines = std::any_of(cookie.begin(), cookie.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (!parsed || cookieBreaksLines) return false;
    address_ = *parsed;
    // Set before connecting, so that the next open() also clears up after an attempt that failed.
    used_ = true;
    try {
        bool viaProxy = connectionMode_.load() == kThroughProxy;
        if (!viaProxy) {
            bool direct = false;
            // A socket error here counts as a failed direct attempt, and the proxy still gets its
            // turn. Left to the outer handler, it would end the call instead.
            try {
                direct = connectTo(address_.host, address_.port);
            } catch (const SocketError&) {
            }
            if (!direct) {
                // From now on every download of the process tries the proxy
                // first, until a proxy connection fails.
                close();
                connectionMode_.exchange(kThroughProxy);
                viaProxy = true;
            }
        }
        if (viaProxy) {
            const auto proxy = proxyFromEnvironment();
            if (!proxy || !connectTo(proxy->host, proxy->port)) {
                // With no usable proxy the mode returns to direct, so the next download starts
                // with a direct attempt again.
                connectionMode_.exchange(kDirect);
                close();
                return false;
            }
        }
        throughProxy_ = viaProxy;
    } catch (const SocketError&) {
        connectionMode_.exchange(kDirect);
        close();
        return false;
    }
    request_ = buildRequest(address_.host, address_.path, address_.port, cookie, throughProxy_);
    return true;
}

// Appends whatever arrives to input_. Closed is kept apart from Failed for readBodyToClose(),
// where a close marks the end of the body; the other readers accept nothing but Data.
HttpClient::Received HttpClient::receive(int stepSeconds) {
    const int t = stepWithinDeadline(stepSeconds);
    if (t <= 0) return Received::Failed;
    char buffer[16384];
    const int n = readAvailable(buffer, static_cast<int>(sizeof buffer), t);
    if (n > 0) {
        input_.append(buffer, static_cast<std::size_t>(n));
        return Received::Data;
    }
    // Nothing came: either the wait ran out or the peer closed.
    char probe;
    // Peeking takes no byte from the stream, and MSG_DONTWAIT keeps the probe from blocking. A
    // result of 0 means the peer has closed its side in an orderly way.
    return ::recv(handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ? Received::Closed : Received::Failed;
}

// Returns the header's length including the blank line, or 0 on failure. The first wait uses
// firstByteSeconds, the later ones the limit for header bytes.
int HttpClient::readHeader(int firstByteSeconds) {
    header_.clear();
    input_.clear();
    int step = firstByteSeconds;
    for (;;) {
        const auto end = input_.find("\r\n\r\n");
        if (end != std::string::npos) {
            // One read can bring up to 16384 bytes, so a complete header may still exceed the
            // limit and is checked here as well.
            if (end + 4 > limits_.maxHeader) return 0;
            header_ = input_.substr(0, end + 4);
            input_.erase(0, end + 4);
            return static_cast<int>(header_.size());
        }
        if (input_.size() > limits_.maxHeader) return 0;
        if (receive(step) != Received::Data) return 0;
        step = limits_.headerByteSeconds;
    }
}

// Expects the code at positions 9 to 11, as in "HTTP/1.1 200 OK". Anything else gives 0, which
// fetch() treats like any code it does not handle.
int HttpClient::status() const {
    if (header_.size() < 12 || header_.compare(0, 5, "HTTP/") != 0) return 0;
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (!isDigit(header_[i])) return 0;
        status = status * 10 + (header_[i] - '0');
    }
    return status;
}

// Returns the first header of that name, whatever its case. A header present without a value gives
// an empty string, a missing one nullopt. The search ends at the blank line that readHeader()
// keeps at the end of header_.
std::optional<std::string> HttpClient::headerValue(std::string_view name) const {
    std::string_view rest = header_;
    const auto firstEnd = rest.find("\r\n");
    if (firstEnd == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(firstEnd + 2);  // the status line
    for (;;) {
        const auto end = rest.find("\r\n");
        if (end == std::string_view::npos || end == 0) return std::nullopt;
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), name)) {
            return std::string(trimBlanks(line.substr(colon + 1)));
        }
    }
}

// The caller has already held `length` to maxBody. Bytes beyond it are ignored, and a length of 0
// succeeds without waiting.
bool HttpClient::readBodyOfLength(std::size_t length, std::string& body) {
    while (input_.size() < length) {
        if (receive(limits_.bodySeconds) != Received::Data) return false;
    }
    body = input_.substr(0, length);
    return true;
}

bool HttpClient::readBodyToClose(std::string& body) {
    for (;;) {
        // Tested before each wait, so a body accepted at the close is never larger than maxBody.
        if (input_.size() > limits_.maxBody) return false;
        switch (receive(limits_.bodySeconds)) {
        case Received::Data:
            continue;
        case Received::Closed:
            body = std::move(input_);
            input_.clear();
            return true;
        case Received::Failed:
            return false;
        }
    }
}

// Each pass handles one chunk. For "3\r\nabc\r\n" the size line ends at 1, pos moves to 3, five
// more bytes are needed, the line break is checked at 6, and 8 bytes are then erased.
bool HttpClient::readChunkedBody(std::string& body) {
    std::string decoded;
    std::size_t pos = 0;  // start of the next size line in input_
    auto need = [&](std::size_t bytes) {
        while (input_.size() < pos + bytes) {
            if (receive(limits_.bodySeconds) != Received::Data) return false;
        }
        return true;
    };
    for (;;) {
        auto eol = input_.find("\r\n", pos);
        while (eol == std::string::npos) {
            // Keeps input_ from growing without end when a size line is never finished.
            if (input_.size() - pos > kMaxChunkLine) return false;
            if (receive(limits_.bodySeconds) != Received::Data) return false;
            eol = input_.find("\r\n", pos);
        }
        // The leading hexadecimal number of the line; extensions after it are ignored.
        std::size_t size = 0;
        std::size_t digits = 0;
        for (std::size_t i = pos; i < eol; ++i, ++digits) {
            const int h = hexValue(input_[i]);
            if (h < 0) break;
            size = size * 16 + static_cast<std::size_t>(h);
            // Tested at each digit, so that a long run of them cannot overflow `size`.
            if (size > limits_.maxBody) return false;
        }
        if (digits == 0) return false;
        pos = eol + 2;
        if (size == 0) break;  // the last chunk; trailers are not needed
        if (decoded.size() + size > limits_.maxBody) return false;
        if (!need(size + 2)) return false;
        if (input_.compare(pos + size, 2, "\r\n") != 0) return false;
        decoded.append(input_, pos, size);
        pos += size + 2;
        // Dropping the consumed chunk keeps input_ small, and pos must go back to 0 to match.
        input_.erase(0, pos);
        pos = 0;
    }
    body = std::move(decoded);
    return true;
}

// Content-Length is looked at first, then chunked coding; with neither, the body runs until the
// peer closes. A length that is not a plain decimal number within maxBody fails the read and does
// not fall through to the other ways.
bool HttpClient::readBody(std::string& body) {
    if (const auto length = headerValue("Content-Length")) {
        const auto n = parseDecimal(*length, limits_.maxBody);
        return n && readBodyOfLength(*n, body);
    }
    if (const auto coding = headerValue("Transfer-Encoding"); coding && equalsIgnoreCase(*coding, "chunked")) {
        return readChunkedBody(body);
    }
    return readBodyToClose(body);
}

std::string HttpClient::redirectTarget(const std::string& location) const {
    if (location.size() >= 1 && location[0] == '/' && location.compare(0, 2, "//") != 0) {
        return address_.scheme + "://" + address_.host + ":" + std::to_string(address_.port) + location;
    }
    return location;
}

// One deadline covers the whole download, redirects included. On failure, socket errors among
// them, the caller gets false and an empty body.
bool HttpClient::download(const std::string& address, std::string& body) {
    body.clear();
    deadline_ = Clock::now() + std::chrono::seconds(limits_.totalSeconds);
    bool ok = false;
    try {
        ok = fetch(address, body);
    } catch (const SocketError&) {
        ok = false;
    }
    deadline_ = Clock::time_point::max();
    if (!ok) body.clear();
    return ok;
}

bool HttpClient::fetch(const std::string& address, std::string& body) {
    std::string target = address;
    int redirects = 0;
    for (;;) {
        if (!open(target)) return false;
        setIoTimeouts(limits_.bodySeconds * 1000);
        const int n = static_cast<int>(request_.size());
        if (write(request_.data(), n, stepWithinDeadline(limits_.connectSeconds)) != n) return false;
        if (readHeader(limits_.headerFirstByteSeconds) == 0) return false;

        const int code = status();
        if (code == 302) {
            const auto location = headerValue("Location");
            // The count rises before the comparison, so with a limit of 5 the sixth redirect
            // fails. This is also what ends a redirect loop.
            if (!location || location->empty() || ++redirects > limits_.maxRedirects) return false;
            target = redirectTarget(*location);
            continue;
        }
        if (code != 200) return false;

        std::string raw;
        if (!readBody(raw)) return false;
        // The header's presence is enough, whatever coding it names, because inflateBody() detects
        // the format from the data.
        if (headerValue("Content-Encoding")) {
            std::string inflated;
            switch (inflateBody(raw, limits_.maxBody, inflated)) {
            case InflateResult::Inflated:
                raw.swap(inflated);
                break;
            case InflateResult::NotInflated:
                break;  // served as it is
            case InflateResult::TooLarge:
                return false;
            }
        }
        // Done after inflating, since the mark belongs to the decoded text.
        if (raw.size() > 2 && raw.compare(0, 3, kByteOrderMark) == 0) raw.erase(0, 3);
        body = std::move(raw);
        return true;
    }
}

// Inflates a zlib or gzip body in steps. `out` holds data only when the result is Inflated, so a
// damaged or cut-off stream never yields half a text.
InflateResult inflateBody(std::string_view data, std::size_t maxOutput, std::string& out) {
    out.clear();
    if (data.empty() || data.size() > UINT32_MAX) return InflateResult::NotInflated;
    z_stream zs{};
    // 15 is the largest window, and adding 32 makes zlib recognise zlib and gzip headers by
    // itself.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) return InflateResult::NotInflated;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    InflateResult result = InflateResult::NotInflated;
    for (;;) {
        const std::size_t used = out.size();
        out.resize(used + kInflateStep);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        zs.avail_out = static_cast<uInt>(kInflateStep);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // Cuts the buffer back to what was written: with 40960 bytes before and 30960 of the step
        // unused, 50960 remain.
        out.resize(used + (kInflateStep - zs.avail_out));
        // Comes before the end-of-stream test, so a body that finishes above the limit is refused
        // too. The excess held in memory is at most one step.
        if (out.size() > maxOutput) {
            result = InflateResult::TooLarge;
            break;
        }
        if (rc == Z_STREAM_END) {
            result = InflateResult::Inflated;
            break;
        }
        if (rc != Z_OK) break;  // damaged, or the input ended before the stream did
    }
    inflateEnd(&zs);
    if (result != InflateResult::Inflated) out.clear();
    return result;
}

}  // namespace velumo
