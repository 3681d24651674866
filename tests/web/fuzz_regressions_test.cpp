// Inputs the fuzzers found, kept as cases.
#include <gtest/gtest.h>

#include <string>

#include "web/link_bar.h"

namespace velumo {
namespace {

// Nesting deeper than the JSON reader allows is a document the bar cannot
// use, like any syntax error: the bar keeps what it shows.
TEST(LinkBarRegression, NestingBeyondTheReadersLimitKeepsTheBar) {
    for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
        std::string body = "[{\"u\":\"http://x.org/\",\"t\":\"x\",\"C\":";
        for (int i = 0; i < 5000; ++i)
            body += open;
        const LinkBarText bar = linkBarFromBody(body);
        EXPECT_EQ(bar.kind, LinkBarText::Kind::Keep) << open;
        EXPECT_TRUE(bar.text.empty());
    }
}

}  // namespace
}  // namespace velumo
