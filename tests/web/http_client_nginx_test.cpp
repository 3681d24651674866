// The HTTP client against a real web server: nginx on a loopback port of its
// own, keeping its connections open as real servers do.
#include "web/http_client.h"

#include "support/nginx_instance.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace velumo {
namespace {

using Clock = std::chrono::steady_clock;

std::string varied(std::size_t size) {
    std::string s;
    uint32_t x = 777;
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>('a' + (x >> 16) % 26);
        if ((x >> 8) % 13 == 0) s += '\n';
    }
    s.resize(size);
    return s;
}

constexpr const char* kServerDirectives = R"(
    gzip on;
    gzip_min_length 1;
    gzip_types text/plain;
    location = /moved { return 302 /big.txt; }
    location = /permanent { return 301 /big.txt; }
    location /sub/ { gzip off; sub_filter_types text/plain; sub_filter 'OLD' 'NEW'; sub_filter_once off; }
    location /raw/ { gzip off; }
)";

class NginxHttp : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::nginxProgram().empty()) GTEST_SKIP() << "nginx is not installed; skipping the real-server tests";
        noProxy_ = std::make_unique<test::ScopedEnv>("http_proxy", "");
        HttpClient::setConnectionMode(HttpClient::kDirect);
        dir_.write("www/big.txt", big_);
        dir_.write("www/bom.txt", "\xEF\xBB\xBF"
                                  "marked text");
        dir_.write("www/sub/page.txt", "OLD text OLD");
        dir_.write("www/raw/five.txt", "12345");
        nginx_ = std::make_unique<test::NginxInstance>(dir_.path(), kServerDirectives);
        ASSERT_TRUE(nginx_->running()) << nginx_->why();
    }

    // Downloads with the product's limits; a keep-alive server must not make
    // it wait for a read time-out.
    bool download(const std::string& path, std::string& body, HttpClient& http) {
        const auto start = Clock::now();
        const bool ok = http.download(nginx_->url(path), body);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << path;
        return ok;
    }

    const std::string big_ = varied(300000);
    test::TempDir dir_;
    std::unique_ptr<test::ScopedEnv> noProxy_;
    std::unique_ptr<test::NginxInstance> nginx_;
};

TEST_F(NginxHttp, GzipChunkedBodyComesBackInflated) {
    HttpClient http;
    std::string body;
    ASSERT_TRUE(download("/big.txt", body, http));
    EXPECT_NE(http.headerText().find("Content-Encoding: gzip"), std::string::npos) << http.headerText();
    EXPECT_NE(http.headerText().find("Transfer-Encoding: chunked"), std::string::npos) << http.headerText();
    EXPECT_EQ(body.size(), big_.size());
    EXPECT_TRUE(body == big_);
}

TEST_F(NginxHttp, ChunkedPlainBody) {
    HttpClient http;
    std::string body;
    ASSERT_TRUE(download("/sub/page.txt", body, http));
    EXPECT_NE(http.headerText().find("Transfer-Encoding: chunked"), std::string::npos) << http.headerText();
    EXPECT_EQ(http.headerText().find("Content-Encoding"), std::string::npos) << http.headerText();
    EXPECT_EQ(body, "NEW text NEW");
}

TEST_F(NginxHttp, LengthBody) {
    HttpClient http;
    std::string body;
    ASSERT_TRUE(download("/raw/five.txt", body, http));
    EXPECT_NE(http.headerText().find("Content-Length: 5"), std::string::npos) << http.headerText();
    EXPECT_EQ(body, "12345");
}

TEST_F(NginxHttp, ByteOrderMarkOfAGzipBodyIsRemoved) {
    HttpClient http;
    std::string body;
    ASSERT_TRUE(download("/bom.txt", body, http));
    EXPECT_EQ(body, "marked text");
}

TEST_F(NginxHttp, FoundIsFollowedOtherStatusesGiveNothing) {
    HttpClient http;
    std::string body;
    ASSERT_TRUE(download("/moved", body, http));
    EXPECT_TRUE(body == big_);
    for (const char* path : {"/permanent", "/missing.txt"}) {
        body = "stale";
        EXPECT_FALSE(download(path, body, http)) << path;
        EXPECT_TRUE(body.empty()) << path;
    }
}

}  // namespace
}  // namespace velumo
