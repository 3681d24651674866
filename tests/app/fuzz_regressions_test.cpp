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

}  // namespace
}  // namespace velumo
