/*
 * Follows the link bar from its settings to the downloaded result. The first tests cover the pure
 * steps: building the request address and reading the site from an ini file. The fixture tests
 * then run fetchLinkBar against an HttpTestServer, checking both the returned bar and the requests
 * the server recorded.
 */
#include "web/link_fetch.h"

#include "platform/encoding.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velumo {
namespace {

using test::HttpTestConnection;
using test::HttpTestServer;
using test::httpResponse;

// Short limits make a stalled download fail within seconds. The total of 3 leaves room for both
// 1-second phases.
HttpClient::Limits fastLimits() {
    HttpClient::Limits l;
    l.headerFirstByteSeconds = 1;
    l.bodySeconds = 1;
    l.totalSeconds = 3;
    return l;
}

class LinkFetch : public ::testing::Test {
protected:
    // Runs before each fixture test, so that requests go straight to the test server even on a
    // machine with a proxy configured.
    void SetUp() override {
        noProxy_ = std::make_unique<test::ScopedEnv>("http_proxy", "");
        HttpClient::setConnectionMode(HttpClient::kDirect);
    }
    // Owned by the fixture, so the override lives through the test body and ends with the fixture
    // object.
    std::unique_ptr<test::ScopedEnv> noProxy_;
};

TEST(LinkFetchAddress, BuiltFromSiteAndIdentity) {
    struct Case {
        const char* site;
        const char* cGuid;
        const char* eGuid;
        const char* address;
    };
    // The two identities are joined by an underscore, which stays when the second is empty: "C1"
    // and "" give "C1_". A missing slash after the site is added, reserved characters are
    // percent-encoded, so "a&b" becomes "a%26b", and an empty site gives an empty address.
    const Case cases[] = {
        {"http://site.example/", "C1", "E1", "http://site.example/velumo_adv/adv.php?t=1&g=C1_E1"},
        {"http://site.example", "C1", "", "http://site.example/velumo_adv/adv.php?t=1&g=C1_"},
        {"http://site.example/base/", "a-b.c_d~", "x", "http://site.example/base/velumo_adv/adv.php?t=1&g=a-b.c_d~_x"},
        // Identities cannot add parameters or break the request line.
        {"http://site.example/", "a&b=c d", "\r\n#", "http://site.example/velumo_adv/adv.php?t=1&g=a%26b%3Dc%20d_%0D%0A%23"},
        {"", "C1", "E1", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linkFetchAddress(c.site, c.cGuid, c.eGuid), c.address) << c.site;
    }
}

TEST(WebSettingsFile, SiteAndNavigationPage) {
    test::TempDir dir;
    // Blanks around the equals sign and quotes around the value must not end up in the settings.
    const auto path = dir.write("config.ini", "[client]\nport=1\n[Web]\nsite = http://site.example/\nnavpage=\"http://site.example/nav\"\n");
    const WebSettings s = readWebSettings(path.string());
    EXPECT_EQ(s.site, "http://site.example/");
    EXPECT_EQ(s.navPage, "http://site.example/nav");

    // A site key under another section does not count, and a missing file reads like one without
    // the keys.
    const auto other = dir.write("other.ini", "[client]\nsite=http://no.example/\n");
    for (const std::string& p : {other.string(), (dir.path() / "missing.ini").string()}) {
        const WebSettings empty = readWebSettings(p);
        EXPECT_EQ(empty.site, "");
        EXPECT_EQ(empty.navPage, "");
    }
}

TEST_F(LinkFetch, DownloadsTheDocumentForThisHost) {
    const std::string document = R"([{"c":"show","u":"http://site.example/a","t":"链接"},{"c":"off","u":"http://site.example/b","t":"B"}])";
    HttpTestServer server([&document](HttpTestConnection& conn) {
        const std::string gb = toGb18030(document);
        // The length must be that of the encoded bytes: "链接" takes 4 bytes in GB18030 but 6 in
        // UTF-8, so the size of document would promise two bytes that never come.
        conn.send(httpResponse("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(gb.size()), gb));
        conn.hold(5000);
    });
    const LinkBarText bar = fetchLinkBar(server.url("/"), "C1", "E1", fastLimits());
    EXPECT_EQ(bar.kind, LinkBarText::Kind::Markup);
    EXPECT_EQ(bar.text, R"( <a href="http://site.example/a">链接</a>)");
    // ASSERT stops the test here, because the next line indexes the first request.
    ASSERT_EQ(server.requests().size(), 1u);
    // 44 characters cover "GET " (4), the target (31) and " HTTP/1.1" (9).
    EXPECT_EQ(server.requests()[0].substr(0, 44), "GET /velumo_adv/adv.php?t=1&g=C1_E1 HTTP/1.1");
}

TEST_F(LinkFetch, NothingIsAskedWithoutASite) {
    HttpTestServer server([](HttpTestConnection& conn) {
        conn.send(httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 4", "text"));
    });
    EXPECT_EQ(fetchLinkBar("", "C1", "E1", fastLimits()).kind, LinkBarText::Kind::Keep);
    EXPECT_TRUE(server.requests().empty());
    // The same server does answer once it is the site.
    EXPECT_EQ(fetchLinkBar(server.url("/"), "C1", "E1", fastLimits()).kind, LinkBarText::Kind::Plain);
    // Exactly one request proves that the server does record them, so the empty list above means
    // that nothing was sent.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LinkFetch, FailedDownloadsKeepTheBar) {
    HttpTestServer server([](HttpTestConnection& conn) {
        // The empty second identity leaves the underscore at the end of "missing_".
        if (conn.target().find("g=missing_") != std::string::npos) {
            conn.send(httpResponse("HTTP/1.1 404 Not Found\r\nContent-Length: 9", "not found"));
        } else {
            conn.send(httpResponse("HTTP/1.1 200 OK\r\nContent-Length: 0", ""));
        }
        conn.hold(5000);
    });
    // The 404 has a readable body, which must not show up as plain text in the bar.
    EXPECT_EQ(fetchLinkBar(server.url("/"), "missing", "", fastLimits()).kind, LinkBarText::Kind::Keep);
    EXPECT_EQ(fetchLinkBar(server.url("/"), "empty", "", fastLimits()).kind, LinkBarText::Kind::Keep);
    // Two recorded requests show that both Keep results came from real answers.
    EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace velumo
