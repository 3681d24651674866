/*
 * Checks how a downloaded body is turned into the content of the link bar. A table of bodies goes
 * through linkBarFromBody, and each row compares kind and text: Markup when a document has an
 * entry to show, Plain when the body is ordinary text, Keep with empty text when there is nothing
 * usable. Further tests send the same document in two encodings, and call isValidUtf8 and
 * isOpenableLink directly on edge cases.
 */
#include "web/link_bar.h"

#include "platform/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace velumo {
namespace {

using Kind = LinkBarText::Kind;

// The name becomes part of the gtest test name, so it must be unique in the table and made of
// letters and digits.
struct BarCase {
    const char* name;
    std::string body;
    Kind kind;
    std::string text;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of BarCase.
// Without it a failing row would be printed as raw bytes of the struct.
void PrintTo(const BarCase& c, std::ostream* os) {
    *os << c.name;
}

class LinkDocuments : public ::testing::TestWithParam<BarCase> {};

TEST_P(LinkDocuments, GiveTheBarsContent) {
    const BarCase& c = GetParam();
    const LinkBarText bar = linkBarFromBody(c.body);
    EXPECT_EQ(bar.kind, c.kind);
    EXPECT_EQ(bar.text, c.text);
}

// Each shown entry adds a space and one anchor, so the array with One, Two and Three gives two
// anchors, Two being dropped for its "hide" command. A body that starts as JSON but is broken
// gives Keep, not Plain, so half a document is not displayed as text. Expected Markup strings hold
// escaped text, while Plain strings hold the body unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkDocuments,
    ::testing::Values(
        BarCase{"OneEntryObject", R"({"c":"show","u":"http://example.com/a","t":"New"})", Kind::Markup,
                R"( <a href="http://example.com/a">New</a>)"},
        BarCase{"ArrayWithOneOtherCommand",
                R"([{"c":"show","u":"http://a.example/1","t":"One"},
                    {"c":"hide","u":"http://a.example/2","t":"Two"},
                    {"c":"show","u":"https://a.example/3","t":"Three"}])",
                Kind::Markup, R"( <a href="http://a.example/1">One</a> <a href="https://a.example/3">Three</a>)"},
        BarCase{"EntryWithoutCommandIsShown", R"([{"u":"http://a.example/","t":"A"}])", Kind::Markup,
                R"( <a href="http://a.example/">A</a>)"},
        BarCase{"NonStringCommandCountsAsShow", R"({"c":7,"u":"http://a.example/","t":"A"})", Kind::Markup,
                R"( <a href="http://a.example/">A</a>)"},
        BarCase{"CommandIsCaseSensitive", R"({"c":"Show","u":"http://a.example/","t":"A"})", Kind::Keep, ""},
        BarCase{"EntriesWithoutStringsAreSkipped",
                R"([{"u":"http://a.example/"},{"t":"x"},{"u":5,"t":"x"},{"u":"http://a.example/","t":["x"]},
                    1,"text",null,[],{"u":"http://b.example/","t":"B"}])",
                Kind::Markup, R"( <a href="http://b.example/">B</a>)"},
        BarCase{"CommentsAreAllowed",
                "[ // links of the week\n /* first */ {\"u\":\"http://a.example/\",\"t\":\"A\"} ]", Kind::Markup,
                R"( <a href="http://a.example/">A</a>)"},
        BarCase{"SyntaxErrorKeepsTheBar", R"([{"u":"http://a.example/","t":"A"},)", Kind::Keep, ""},
        BarCase{"UnclosedObjectKeepsTheBar", R"({"u":"http://a.example/")", Kind::Keep, ""},
        BarCase{"NoShowableEntryKeepsTheBar", R"([])", Kind::Keep, ""},
        BarCase{"EmptyBodyKeepsTheBar", "", Kind::Keep, ""},
        BarCase{"PlainTextReplacesTheBar", "Velumo 1.2 is out", Kind::Plain, "Velumo 1.2 is out"},
        BarCase{"PlainTextWithMarkupStaysText", R"~( <a href="javascript:x()">x</a><b>y</b>)~", Kind::Plain,
                R"~( <a href="javascript:x()">x</a><b>y</b>)~"},
        // Only http and https become links; anything else is skipped.
        BarCase{"OnlyWebLinks",
                R"~([{"u":"javascript:alert(1)","t":"js"},{"u":"JAVASCRIPT:alert(1)","t":"js"},
                    {"u":"file:///etc/passwd","t":"file"},{"u":" http://a.example/","t":"blank"},
                    {"u":"data:text/html,x","t":"data"},{"u":"HTTPS://ok.example/","t":"ok"}])~",
                Kind::Markup, R"( <a href="HTTPS://ok.example/">ok</a>)"},
        BarCase{"OnlyABadLinkKeepsTheBar", R"~({"u":"javascript:alert(1)","t":"js"})~", Kind::Keep, ""},
        // Link texts and addresses cannot bring markup of their own.
        BarCase{"MarkupInTheTextIsEscaped", R"({"u":"http://a.example/","t":"<img src=x onerror=alert(1)> & co"})",
                Kind::Markup, R"( <a href="http://a.example/">&lt;img src=x onerror=alert(1)&gt; &amp; co</a>)"},
        BarCase{"QuotesInTheAddressAreEscaped", R"({"u":"http://a.example/?q=\"x\"&r='y'","t":"A"})", Kind::Markup,
                R"( <a href="http://a.example/?q=&quot;x&quot;&amp;r=&#39;y&#39;">A</a>)"}),
    [](const ::testing::TestParamInfo<BarCase>& info) { return std::string(info.param.name); });

TEST(LinkDocumentEncodings, ChineseTextsFromUtf8AndGb18030Bodies) {
    // The literals must reach the program as UTF-8, since the expected text is compared byte by
    // byte.
    const std::string document = R"([{"u":"http://a.example/d","t":"下载最新版"},{"u":"http://a.example/n","t":"新闻"}])";
    const std::string expected = R"( <a href="http://a.example/d">下载最新版</a> <a href="http://a.example/n">新闻</a>)";
    const std::string gb = toGb18030(document);
    ASSERT_NE(gb, document);  // really another encoding
    // Both encodings have to end in the same UTF-8 markup, so the caller need not know which one
    // the server used.
    for (const std::string& body : {document, gb}) {
        const LinkBarText bar = linkBarFromBody(body);
        EXPECT_EQ(bar.kind, Kind::Markup);
        EXPECT_EQ(bar.text, expected);
    }
    // Plain text takes the same conversion as a document: a GB18030 body comes back as UTF-8.
    const LinkBarText plain = linkBarFromBody(toGb18030("欢迎使用"));
    EXPECT_EQ(plain.kind, Kind::Plain);
    EXPECT_EQ(plain.text, "欢迎使用");
    // ASCII has the same bytes in both encodings, and the braces show that the content is not
    // interpreted at this step.
    EXPECT_EQ(linkBodyText("pure ascii {}"), "pure ascii {}");
}

TEST(LinkDocumentEncodings, Utf8Validity) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    // The rejected rows are well-known traps of the encoding. E0 80 AF would decode to 2F, which
    // fits in one byte, and F4 90 80 80 to 110000, one past the last code point. In D6 D0 the
    // first byte announces a two-byte sequence, but D0 is no continuation byte. Rows end at their
    // first zero byte, so a raw NUL cannot be listed here.
    const Case cases[] = {
        {"", true},
        {"abc", true},
        {"\xE4\xB8\xAD", true},      // 中
        {"\xF0\x9F\x98\x80", true},  // an emoji
        {"\xC3\xA9t\xC3\xA9", true},
        {"\xE4\xB8", false},          // cut short
        {"\xC0\x80", false},          // overlong NUL
        {"\xE0\x80\xAF", false},      // overlong '/'
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\x80", false},              // a lone continuation byte
        {"\xD6\xD0\xCE\xC4", false},  // 中文 in GB18030
    };
    for (const auto& c : cases) {
        // PrintToString escapes unprintable bytes, which keeps the failure message readable for
        // malformed rows.
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
    }
}

TEST(OpenableLinks, OnlyHttpAndHttpsWithAHost) {
    // The scheme is matched without regard to case, and a port, a query, a fragment or non-ASCII
    // characters do not stop a link from being openable.
    for (const char* yes : {"http://a", "HTTP://a.example/b", "https://127.0.0.1:8080/x?y=1#z", "https://例子.测试/路径"}) {
        EXPECT_TRUE(isOpenableLink(yes)) << yes;
    }
    for (const char* no : {"", "http://", "https://", "http:///x", "http:a.example", "javascript:alert(1)",
                           "file:///etc/passwd", "ftp://a.example/", "mailto:x@a.example", "data:text/html,x",
                           " http://a", "http://a b", "http://a\nb", "http://a\\b", "httpx://a"}) {
        EXPECT_FALSE(isOpenableLink(no)) << testing::PrintToString(std::string(no));
    }
}

}  // namespace
}  // namespace velumo
