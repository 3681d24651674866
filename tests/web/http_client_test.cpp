#include "web/http_client.h"

#include "support/http_test_server.h"
#include "support/loopback_pair.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velumo {
namespace {

using test::HttpTestConnection;
using test::HttpTestServer;
using test::httpResponse;
using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Compresses `data` as gzip (windowBits 31) or zlib (15).
std::string compress(const std::string& data, int windowBits) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Text that does not repeat in short cycles, so it compresses to many blocks.
std::string varied(std::size_t size) {
    std::string s;
    uint32_t x = 12345;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>('a' + (x >> 16) % 26);
        if ((x >> 8) % 11 == 0) s += '\n';
    }
    s.resize(size);
    return s;
}

HttpClient::Limits fastLimits() {
    HttpClient::Limits l;
    l.connectSeconds = 2;
    l.headerFirstByteSeconds = 1;
    l.headerByteSeconds = 1;
    l.bodySeconds = 1;
    l.totalSeconds = 3;
    return l;
}

// Every test starts in direct mode with no proxy configured, whatever the
// machine's environment says.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        noProxy_ = std::make_unique<test::ScopedEnv>("http_proxy", "");
        HttpClient::setConnectionMode(HttpClient::kDirect);
    }
    void TearDown() override { HttpClient::setConnectionMode(HttpClient::kDirect); }

    std::unique_ptr<test::ScopedEnv> noProxy_;
};

// --- addresses, proxy settings, request text ------------------------------

TEST(HttpAddressParsing, AcceptedForms) {
    struct Case {
        const char* address;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/a/b?c=1&d", "http", "127.0.0.1", 8080, "/a/b?c=1&d"},
        {"https://example.com/x", "https", "example.com", 443, "/x"},
        {"HTTPS://Example.com", "https", "Example.com", 443, ""},
        {"https://h:8443", "https", "h", 8443, ""},
        {"example.com", "http", "example.com", 80, ""},
        {"127.0.0.1:81/p", "http", "127.0.0.1", 81, "/p"},
        {"http://h/p#fragment", "http", "h", 80, "/p"},
        {"http://h/a:b/c", "http", "h", 80, "/a:b/c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto a = HttpClient::parseAddress(c.address);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->scheme, c.scheme);
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->path, c.path);
    }
}

TEST(HttpAddressParsing, RefusedForms) {
    // Other schemes, bad ports, empty or odd hosts, and anything that could
    // add lines to the request.
    const char* cases[] = {
        "ftp://h/file",
        "javascript:alert(1)",
        "file:///etc/passwd",
        "http://h:0/",
        "http://h:70000/",
        "http://h:12a/",
        "http://h:/",
        "http:/h",
        "http://",
        "http:///path",
        "http://a b/",
        "http://h/\r\nX-Evil: 1",
        "http://h/\tx",
        "http://user@h/",
        "http://[::1]/",
        "",
    };
    for (const char* c : cases) {
        EXPECT_FALSE(HttpClient::parseAddress(c).has_value()) << c;
    }
}

TEST(HttpProxySetting, Forms) {
    struct Case {
        const char* setting;
        bool found;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:3128", true, "127.0.0.1", 3128},
        {"http://127.0.0.1:3128/", true, "127.0.0.1", 3128},
        {"HTTP://proxy.lan:8080", true, "proxy.lan", 8080},
        {"http://user:secret@127.0.0.1:3128", true, "127.0.0.1", 3128},
        {"  127.0.0.1:3128  ", true, "127.0.0.1", 3128},
        {"127.0.0.1", false, "", 0},
        {":3128", false, "", 0},
        {"socks5://127.0.0.1:1080", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:99999", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const auto p = HttpClient::parseProxySetting(c.setting);
        ASSERT_EQ(p.has_value(), c.found);
        if (p) {
            EXPECT_EQ(p->host, c.host);
            EXPECT_EQ(p->port, c.port);
        }
    }
}

TEST(HttpRequestText, DirectAndProxyForms) {
    EXPECT_EQ(HttpClient::buildRequest("h", "/a?b=1", 8080, "", false),
              "GET /a?b=1 HTTP/1.1\r\nHost:h\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(HttpClient::buildRequest("h", "", 80, "", false),
              "GET / HTTP/1.1\r\nHost:h\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(HttpClient::buildRequest("h", "/x", 80, "k=v", false),
              "GET /x HTTP/1.1\r\nHost:h\r\nCookie: k=v\r\nAccept-Encoding: gzip\r\n\r\n");
    // Through the proxy the address is absolute; port 80 is left out.
    EXPECT_EQ(HttpClient::buildRequest("h", "/x", 80, "", true),
              "GET http://h/x HTTP/1.1\r\nHost:h\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(HttpClient::buildRequest("h", "", 8080, "", true),
              "GET http://h:8080/ HTTP/1.1\r\nHost:h\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(HttpInflate, GzipZlibAndFailures) {
    const std::string text = varied(200000);  // several output steps
    std::string out;
    EXPECT_EQ(inflateBody(compress(text, 31), 1 << 20, out), InflateResult::Inflated);
    EXPECT_EQ(out, text);
    EXPECT_EQ(inflateBody(compress(text, 15), 1 << 20, out), InflateResult::Inflated);
    EXPECT_EQ(out, text);

    const std::string gz = compress(text, 31);
    EXPECT_EQ(inflateBody(gz.substr(0, gz.size() / 2), 1 << 20, out), InflateResult::NotInflated);
    EXPECT_EQ(inflateBody("plain text", 1 << 20, out), InflateResult::NotInflated);
    EXPECT_EQ(inflateBody("", 1 << 20, out), InflateResult::NotInflated);
    // A small stream that inflates far beyond the limit stops at the limit.
    const std::string bomb = compress(std::string(50 * 1024 * 1024, '\0'), 31);
    EXPECT_LT(bomb.size(), 100000u);
    EXPECT_EQ(inflateBody(bomb, 1 << 20, out), InflateResult::TooLarge);
    EXPECT_TRUE(out.empty());
}

// --- responses from a server of our own ------------------------------------

struct ResponseCase {
    const char* name;
    std::vector<std::string> pieces;  // written one after another, a little apart
    bool keepOpen;                    // hold the connection after the last piece
    bool ok;
    std::string body;
};

void PrintTo(const ResponseCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpResponses : public HttpClientTest, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(HttpResponses, GiveTheExpectedBody) {
    const ResponseCase& c = GetParam();
    HttpTestServer server([&c](HttpTestConnection& conn) {
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) conn.pause(30);
            conn.send(c.pieces[i]);
        }
        if (c.keepOpen) conn.hold(10000);
    });
    HttpClient http(fastLimits());
    std::string body = "stale";
    const auto start = Clock::now();
    EXPECT_EQ(http.download(server.url("/doc"), body), c.ok);
    EXPECT_EQ(body, c.body);
    // A complete body is taken at once, not after a read time-out.
    if (c.ok) {
        EXPECT_LT(msSince(start), 900);
    }
}

const std::string kGzipHello = compress("hello, inflated", 31);
const std::string kBigText = varied(150000);
const std::string kBigGzip = compress(kBigText, 31);

std::string chunked(const std::string& data, std::size_t chunk) {
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += chunk) {
        const std::string part = data.substr(i, chunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpResponses,
    ::testing::Values(
        ResponseCase{"LengthWithConnectionKeptOpen", {httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 5", "hello")}, true, true, "hello"},
        ResponseCase{"LengthCutsExtraBytes", {httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 3", "hello")}, true, true, "hel"},
        ResponseCase{"HeaderNamesIgnoreCase", {httpResponse("HTTP/1.1 200 OK\r\ncontent-length:  5 ", "hello")}, true, true, "hello"},
        ResponseCase{"HeaderAndBodyInPieces",
                     {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 11\r\n\r", "\nhello", " world"},
                     true,
                     true,
                     "hello world"},
        ResponseCase{"EmptyLengthBody", {httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 0", "")}, true, true, ""},
        ResponseCase{"ChunksOfTenAndFive",
                     {httpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "a\r\n0123456789\r\n5\r\nabcde\r\n0\r\n\r\n")},
                     true,
                     true,
                     "0123456789abcde"},
        ResponseCase{"ChunksWithExtensionsAndUpperCaseHex",
                     {httpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "A;x=1\r\n0123456789\r\n0\r\n\r\n")},
                     true,
                     true,
                     "0123456789"},
        ResponseCase{"ChunksSplitAcrossWrites",
                     {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r", "\nabc\r\n4\r\nde", "fg\r\n0\r\n\r\n"},
                     true,
                     true,
                     "abcdefg"},
        ResponseCase{"BodyUntilClose", {httpResponse("HTTP/1.1 200 OK", "until the end")}, false, true, "until the end"},
        ResponseCase{"GzipAnnounced",
                     {httpResponse("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(kGzipHello.size()), kGzipHello)},
                     true,
                     true,
                     "hello, inflated"},
        ResponseCase{"GzipChunkedLarge",
                     {httpResponse("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked", chunked(kBigGzip, 7000))},
                     true,
                     true,
                     kBigText},
        ResponseCase{"MarkedGzipButPlain",
                     {httpResponse("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5", "plain")},
                     true,
                     true,
                     "plain"},
        ResponseCase{"ByteOrderMarkRemoved",
                     {httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 8", "\xEF\xBB\xBFhello")},
                     true,
                     true,
                     "hello"},
        ResponseCase{"ByteOrderMarkAlone", {httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 3", "\xEF\xBB\xBF")}, true, true, ""},
        ResponseCase{"ShortMarkKept", {httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 2", "\xEF\xBB")}, true, true, "\xEF\xBB"},
        ResponseCase{"MovedPermanently",
                     {httpResponse("HTTP/1.1 301 Moved\r\nLocation: /other\r\nContent-Length: 2", "no")},
                     true,
                     false,
                     ""},
        ResponseCase{"NotFound", {httpResponse("HTTP/1.1 404 Not Found\r\nContent-Length: 2", "no")}, true, false, ""},
        ResponseCase{"FoundWithoutLocation", {httpResponse("HTTP/1.1 302 Found\r\nContent-Length: 0", "")}, true, false, ""},
        ResponseCase{"NotHttp", {httpResponse("SSH-2.0-OpenSSH", "x")}, false, false, ""},
        ResponseCase{"HeaderNeverEnds", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"}, false, false, ""},
        ResponseCase{"LengthBodyCutShort", {httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 10", "four")}, false, false, ""},
        ResponseCase{"ChunksWithoutLastChunk",
                     {httpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "5\r\nabcde\r\n")},
                     false,
                     false,
                     ""},
        ResponseCase{"ChunkWithoutItsLineEnd",
                     {httpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "3\r\nabcXY0\r\n\r\n")},
                     true,
                     false,
                     ""},
        ResponseCase{"ChunkSizeNotHex",
                     {httpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "zz\r\nabc\r\n0\r\n\r\n")},
                     true,
                     false,
                     ""},
        ResponseCase{"LengthNotANumber", {httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 5x", "hello")}, true, false, ""}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, RequestIsTheMinimalGet) {
    HttpTestServer server([](HttpTestConnection& conn) {
        conn.send(httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 2", "ok"));
    });
    std::string body;
    ASSERT_TRUE(HttpClient(fastLimits()).download(server.url("/velumo_adv/adv.php?t=1&g=a_b"), body));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              "GET /velumo_adv/adv.php?t=1&g=a_b HTTP/1.1\r\nHost:127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n");
}

// Sizes that would need gigabytes fail at once instead of being allocated or
// waited for.
TEST_F(HttpClientTest, AbsurdSizesFail) {
    const std::string heads[] = {
        httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999", "abc"),
        httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 17000000", "abc"),
        httpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "ffffffffffffffff\r\nabc"),
        httpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "1000001\r\nabc"),
    };
    for (const std::string& head : heads) {
        SCOPED_TRACE(head);
        HttpTestServer server([&head](HttpTestConnection& conn) {
            conn.send(head);
            conn.hold(10000);
        });
        std::string body;
        const auto start = Clock::now();
        EXPECT_FALSE(HttpClient(fastLimits()).download(server.url("/"), body));
        EXPECT_TRUE(body.empty());
        EXPECT_LT(msSince(start), 500);
    }
}

TEST_F(HttpClientTest, BodyBeyondTheLimitFails) {
    HttpClient::Limits limits = fastLimits();
    limits.maxBody = 1000;
    const std::string big(1500, 'x');
    const std::string responses[] = {
        httpResponse("HTTP/1.1 200 OK", big),  // until close
        httpResponse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", chunked(big, 100)),
        httpResponse("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                         std::to_string(compress(big, 31).size()),
                     compress(big, 31)),
    };
    for (const std::string& response : responses) {
        HttpTestServer server([&response](HttpTestConnection& conn) { conn.send(response); });
        std::string body;
        EXPECT_FALSE(HttpClient(limits).download(server.url("/"), body));
        EXPECT_TRUE(body.empty());
    }
}

// A server that stops sending, or sends forever in drips, ends the download
// within the limits and gives nothing.
struct StallCase {
    const char* name;
    HttpTestServer::Handler handler;
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpStalls : public HttpClientTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(HttpStalls, EndWithinTheBound) {
    HttpClient::Limits limits = fastLimits();
    limits.totalSeconds = 2;
    HttpTestServer server(GetParam().handler);
    std::string body = "stale";
    const auto start = Clock::now();
    EXPECT_FALSE(HttpClient(limits).download(server.url("/"), body));
    EXPECT_TRUE(body.empty());
    EXPECT_LT(msSince(start), 3500);  // the total limit plus at most one read step
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpStalls,
    ::testing::Values(
        StallCase{"NeverAnswers", [](HttpTestConnection& conn) { conn.hold(10000); }},
        StallCase{"StopsMidBody",
                  [](HttpTestConnection& conn) {
                      conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
                      conn.hold(10000);
                  }},
        StallCase{"StopsBeforeClosingABodyWithoutLength",
                  [](HttpTestConnection& conn) {
                      conn.send("HTTP/1.1 200 OK\r\n\r\nno length, no end");
                      conn.hold(10000);
                  }},
        StallCase{"StopsMidChunk",
                  [](HttpTestConnection& conn) {
                      conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc");
                      conn.hold(10000);
                  }},
        StallCase{"HeaderInEndlessDrips",
                  [](HttpTestConnection& conn) {
                      conn.send("HTTP/1.1 200 OK\r\n");
                      for (int i = 0; i < 40 && conn.send("X: y\r\n"); ++i) conn.pause(300);
                  }},
        StallCase{"BodyInEndlessDrips",
                  [](HttpTestConnection& conn) {
                      conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
                      for (int i = 0; i < 40 && conn.send("x"); ++i) conn.pause(300);
                  }}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// --- redirects -------------------------------------------------------------

// /r/N answers with a 302 to /r/N-1; /r/0 with the document.
class RedirectChain {
public:
    RedirectChain()
        : server_([this](HttpTestConnection& conn) {
              const std::string target = conn.target();
              const int n = std::stoi(target.substr(3));
              if (n == 0) {
                  conn.send(httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 3", "end"));
              } else {
                  conn.send(httpResponse("HTTP/1.1 302 Found\r\nLocation: " + server_.url("/r/" + std::to_string(n - 1)) +
                                             "\r\nContent-Length: 0",
                                         ""));
              }
              conn.hold(5000);
          }) {}
    HttpTestServer& server() { return server_; }

private:
    HttpTestServer server_;
};

TEST_F(HttpClientTest, TenRedirectsAreFollowedElevenAreNot) {
    {
        RedirectChain chain;
        std::string body;
        EXPECT_TRUE(HttpClient(fastLimits()).download(chain.server().url("/r/10"), body));
        EXPECT_EQ(body, "end");
        EXPECT_EQ(chain.server().requests().size(), 11u);
    }
    {
        RedirectChain chain;
        std::string body;
        EXPECT_FALSE(HttpClient(fastLimits()).download(chain.server().url("/r/11"), body));
        EXPECT_TRUE(body.empty());
        // The eleventh redirect is not followed: /r/0 is never asked for.
        EXPECT_EQ(chain.server().requests().size(), 11u);
    }
}

TEST_F(HttpClientTest, FoundIsFollowedToAnotherServerAndToARelativePath) {
    HttpTestServer second([](HttpTestConnection& conn) {
        if (conn.target() == "/start") {
            conn.send(httpResponse("HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0", ""));
        } else {
            conn.send(httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 5", "final"));
        }
        conn.hold(5000);
    });
    HttpTestServer first([&second](HttpTestConnection& conn) {
        conn.send(httpResponse("HTTP/1.1 302 Found\r\nLocation: " + second.url("/start"), ""));
    });
    std::string body;
    EXPECT_TRUE(HttpClient(fastLimits()).download(first.url("/"), body));
    EXPECT_EQ(body, "final");
    ASSERT_EQ(second.requests().size(), 2u);
    EXPECT_EQ(second.requests()[1].substr(0, 16), "GET /final HTTP/");
}

// --- proxy fall-back -------------------------------------------------------

TEST_F(HttpClientTest, FailedDirectConnectGoesThroughTheProxyUntilTheProxyFails) {
    auto proxy = std::make_unique<HttpTestServer>([](HttpTestConnection& conn) {
        conn.send(httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 9", "via proxy"));
    });
    test::ScopedEnv proxySetting("http_proxy", "http://127.0.0.1:" + std::to_string(proxy->port()) + "/");
    const uint16_t closed = test::closedLoopbackPort();
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed) + "/links?a=1";

    std::string body;
    EXPECT_TRUE(HttpClient(fastLimits()).download(unreachable, body));
    EXPECT_EQ(body, "via proxy");
    ASSERT_EQ(proxy->requests().size(), 1u);
    EXPECT_EQ(proxy->requests()[0], "GET " + unreachable + " HTTP/1.1\r\nHost:127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(HttpClient::connectionMode(), HttpClient::kThroughProxy);

    // The mode is the process's: the next download asks the proxy first,
    // even for a server that can be reached directly.
    HttpTestServer direct([](HttpTestConnection& conn) {
        conn.send(httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 6", "direct"));
    });
    EXPECT_TRUE(HttpClient(fastLimits()).download(direct.url("/d"), body));
    EXPECT_EQ(body, "via proxy");
    ASSERT_EQ(proxy->requests().size(), 2u);
    EXPECT_EQ(proxy->requests()[1].substr(0, 4 + direct.url("/d").size()), "GET " + direct.url("/d"));
    EXPECT_TRUE(direct.requests().empty());

    // Once the proxy cannot be reached, that download fails and the next
    // one goes direct again.
    proxy.reset();
    EXPECT_FALSE(HttpClient(fastLimits()).download(direct.url("/d"), body));
    EXPECT_EQ(HttpClient::connectionMode(), HttpClient::kDirect);
    EXPECT_TRUE(HttpClient(fastLimits()).download(direct.url("/d"), body));
    EXPECT_EQ(body, "direct");
}

TEST_F(HttpClientTest, WithoutAProxySettingAFailedConnectGivesNothing) {
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/";
    for (const char* setting : {"", "127.0.0.1", "socks5://127.0.0.1:1080"}) {
        SCOPED_TRACE(setting);
        test::ScopedEnv proxySetting("http_proxy", setting);
        std::string body = "stale";
        EXPECT_FALSE(HttpClient(fastLimits()).download(unreachable, body));
        EXPECT_TRUE(body.empty());
        EXPECT_EQ(HttpClient::connectionMode(), HttpClient::kDirect);
    }
}

TEST_F(HttpClientTest, ReopeningTheObjectStartsAfresh) {
    HttpTestServer server([](HttpTestConnection& conn) {
        const std::string text = conn.target().substr(1);
        conn.send(httpResponse("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()), text));
        conn.hold(5000);
    });
    HttpClient http(fastLimits());
    std::string body;
    ASSERT_TRUE(http.download(server.url("/first"), body));
    EXPECT_EQ(body, "first");
    ASSERT_TRUE(http.download(server.url("/second"), body));
    EXPECT_EQ(body, "second");
    EXPECT_EQ(http.status(), 200);
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace velumo
