/*
 * Checks on plain strings, without touching the disk, how arguments become an Exec value and how
 * desktop entry text is read back. What execValue and escapeValue write is also fed to the
 * matching reader, so a change to one side's escapes has to be made on the other too.
 */
#include "app/desktop_entry.h"

#include <gtest/gtest.h>

namespace velumo {
namespace {

// C++ escapes come on top of those in the file. For the argument /opt/a"b, quoting gives
// "/opt/a\"b" and the string escape then "/opt/a\\"b", which is the text the third row spells out.
struct QuoteCase {
    const char* arg;
    const char* inFile;  // the Exec value as written to the file
};

// The escapes stack: quoting of the argument first, then the string escape
// of the value, which doubles every backslash.
const QuoteCase kQuoteCases[] = {
    {"/usr/bin/velumo", "/usr/bin/velumo"},
    {"/opt/My App/velumo", "\"/opt/My App/velumo\""},
    {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
    {"/opt/it's", "\"/opt/it's\""},
    {"/opt/$HOME", "\"/opt/\\\\$HOME\""},
    {"/opt/`id`", "\"/opt/\\\\`id\\\\`\""},
    {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
    {"/opt/100%", "/opt/100%%"},
    {"/opt/50% off", "\"/opt/50%% off\""},
    {"/opt/a;b&c|d", "\"/opt/a;b&c|d\""},
    {"/opt/一键传输", "/opt/一键传输"},
    {"", "\"\""},
};

// An empty argument is written as a pair of quotes; otherwise it would vanish when the value is
// read back.
TEST(DesktopEntryExec, QuotesAndEscapesEachArgument) {
    for (const QuoteCase& c : kQuoteCases) {
        SCOPED_TRACE(c.arg);
        const std::optional<std::string> v = execValue({c.arg});
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, c.inFile);
        const std::optional<std::vector<std::string>> back = parseExecValue(*v);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, std::vector<std::string>{c.arg});
    }
}

// The field code is handed over apart from the arguments because a percent sign inside an argument
// is doubled: as an argument, "%F" would come out as "%%F".
TEST(DesktopEntryExec, FieldCodeStaysUnquotedAndArgumentsStaySeparate) {
    const std::string path = "/opt/a \"b\" $c\\d/velumo";
    const std::optional<std::string> v = execValue({path, "-h"}, "%F");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->substr(v->size() - 6), " -h %F");
    EXPECT_EQ(parseExecValue(*v), (std::vector<std::string>{path, "-h", "%F"}));
}

// These are refused even though escapeValue has a written form for newline and tab. The delete
// character 0x7f counts as a control character too.
TEST(DesktopEntryExec, ControlCharactersCannotBeWritten) {
    EXPECT_FALSE(execValue({"/opt/a\nb"}));
    EXPECT_FALSE(execValue({"/usr/bin/velumo", "x\ty"}));
    EXPECT_FALSE(quoteExecArgument("\x7f"));
}

// Runs of spaces, also at either end, make no empty arguments, but a quoted empty string does. An
// unclosed quote or a value without any word gives no result.
TEST(DesktopEntryExec, ParsesWhatOtherWritersProduce) {
    EXPECT_EQ(parseExecValue("  /usr/bin/app   --send  %U "), (std::vector<std::string>{"/usr/bin/app", "--send", "%U"}));
    EXPECT_EQ(parseExecValue("\"/a b/app\" \"\""), (std::vector<std::string>{"/a b/app", ""}));
    EXPECT_FALSE(parseExecValue("\"/a b/app"));
    EXPECT_FALSE(parseExecValue("   "));
}

// The leading space is written as \s, since blanks after the equals sign are skipped on reading.
TEST(DesktopEntryValue, EscapesRoundTrip) {
    const std::string text = " lead\\ing\ttab\nline\rend";
    EXPECT_EQ(escapeValue(text), "\\slead\\\\ing\\ttab\\nline\\rend");
    EXPECT_EQ(unescapeValue(escapeValue(text)), text);
    EXPECT_EQ(escapeValue("Velumo一键传输"), "Velumo一键传输");
}

// The first of two equal keys wins, and a key before the first group is dropped. Blanks around the
// equals sign and a carriage return after a group header are ignored. A key with a language suffix
// is a key of its own, and a lookup stays within its group.
TEST(DesktopEntryKeyFile, GroupsKeysAndComments) {
    const KeyFile f("# comment\n"
                    "Orphan=1\n"
                    "[Desktop Entry]\r\n"
                    "Name = Velumo\\sApp\n"
                    "Exec=/usr/bin/velumo %F\n"
                    "Exec=/usr/bin/other\n"
                    "  # indented comment\n"
                    "Name[de]=Anders\n"
                    "[Desktop Action send]\n"
                    "Name=Send\n");
    EXPECT_EQ(f.text("Desktop Entry", "Name"), "Velumo App");
    EXPECT_EQ(f.raw("Desktop Entry", "Exec"), "/usr/bin/velumo %F");
    EXPECT_EQ(f.text("Desktop Entry", "Name[de]"), "Anders");
    EXPECT_EQ(f.text("Desktop Action send", "Name"), "Send");
    EXPECT_FALSE(f.raw("Desktop Action send", "Exec"));
    EXPECT_FALSE(f.raw("", "Orphan"));
}

}  // namespace
}  // namespace velumo
