// Inputs the fuzzers found, kept as cases.
#include <gtest/gtest.h>

#include "app/ini_file.h"

namespace velumo {
namespace {

// set() trims the names it is given, so get() must find the entry under the
// very names set() took, blanks and all.
TEST(IniFileRegression, NamesWithBlanksReadBackAsSet) {
    IniFile ini = IniFile::fromText("[dll]\nsavedir=\"/j");
    ASSERT_TRUE(ini.set("dllServer", " edir", "v34"));
    EXPECT_EQ(ini.get("dllServer", " edir"), "v34");
    EXPECT_EQ(ini.get(" dllServer ", "edir"), "v34");

    const IniFile again = IniFile::fromText(ini.text());
    EXPECT_EQ(again.get("dllServer", " edir "), "v34");
    EXPECT_EQ(again.get("dll", "savedir"), "\"/j");  // an unmatched quote is kept
}

// A line that ends in more than one CR kept one of them, which the written
// line end then swallowed: "[\r" named the section "\r" until a save, and ""
// after it, so a key set under "" went to a second section nobody read.
TEST(IniFileRegression, LinesEndingInSeveralCarriageReturnsSurviveASave) {
    struct Case {
        const char* text;
        const char* section;
        const char* key;
    } cases[] = {
        {"=l\n[\r\r", "", "l"},
        {"[dll]\r\r\r\nsavedir=/a\r\r\n", "dll", "savedir"},
        {"[dll]\r\n[x]\r\r\nk=1\r\n", "x", "k"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        IniFile ini = IniFile::fromText(c.text);
        ASSERT_TRUE(ini.set(c.section, c.key, "v6"));
        const std::string saved = ini.text();
        const IniFile again = IniFile::fromText(saved);
        EXPECT_EQ(again.get(c.section, c.key), "v6");
        EXPECT_EQ(again.text(), saved);  // a second save changes nothing
    }
}

}  // namespace
}  // namespace velumo
