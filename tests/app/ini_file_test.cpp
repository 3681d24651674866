/*
 * Tests the settings store: parseLeadingInt, which reads a number off the start of a text, and
 * IniFile, which looks up and changes values while leaving the rest of a file as it was. A store
 * comes from fromText() or load(), is read with get() or getString() and changed with set(), and
 * goes out through text() or save(). Most checks compare the complete text, because comments,
 * foreign sections and line endings have to survive a change.
 */
#include "app/ini_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <climits>

namespace velumo {
namespace {

using test::TempDir;

struct IntCase {
    const char* text;
    int32_t value;
};

TEST(ParseLeadingInt, ReadsTheLeadingNumberLikeAtoi) {
    // Blanks and a single sign may come before the digits; a second sign or a blank after the sign
    // gives 0. Numbers out of range stop at the nearest limit instead of wrapping: 2147483648
    // becomes INT32_MAX.
    const IntCase cases[] = {
        {"12abc", 12},
        {" -7", -7},
        {"\t+5", 5},
        {"007", 7},
        {"3.9", 3},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"- 5", 0},
        {"+-5", 0},
        {"x12", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},
        {"99999999999999999999", INT32_MAX},
    };
    for (const IntCase& c : cases)
        EXPECT_EQ(parseLeadingInt(c.text), c.value) << "text: \"" << c.text << "\"";
}

// A file as a user might have edited it: mixed case, blanks, comments, a
// foreign section, a repeated section and a repeated key.
constexpr const char* kEdited =
    "; velumo settings\n"
    "orphan=before any section\n"
    "[Client]\n"
    "  ClientPort = 1234  \n"
    "; the hot key\n"
    "HotKey=81\n"
    "hotkey=99\n"
    "\n"
    "[plugin]\n"
    "; foreign comment\n"
    "color=\"deep blue\"\n"
    "#name=hidden\n"
    "[server]\n"
    "savedir=/srv/recv/\n"
    "[CLIENT]\n"
    "NoTray=1\n";

TEST(IniFile, LooksUpLikeTheProfileFunctions) {
    const IniFile ini = IniFile::fromText(kEdited);
    EXPECT_EQ(ini.get("client", "clientport"), "1234");    // case and blanks
    EXPECT_EQ(ini.get("CLIENT", "HOTKEY"), "81");          // first key wins
    EXPECT_EQ(ini.get("Plugin", "color"), "deep blue");    // quotes dropped
    EXPECT_EQ(ini.get("plugin", "#name"), std::nullopt);   // comment line
    EXPECT_EQ(ini.get("client", "NoTray"), std::nullopt);  // only the first [client] counts
    // A key above the first section header belongs to no section, and the empty name does not
    // reach it either.
    EXPECT_EQ(ini.get("", "orphan"), std::nullopt);
    EXPECT_EQ(ini.get("server", "missing"), std::nullopt);
    EXPECT_EQ(ini.get("nosuch", "savedir"), std::nullopt);
    EXPECT_EQ(ini.getString("server", "savedir", "x", 260), "/srv/recv/");
    EXPECT_EQ(ini.getString("server", "missing", "fallback", 260), "fallback");
    // The limit counts bytes of text, with no room set aside for a terminating zero: 4 leaves
    // "/srv".
    EXPECT_EQ(ini.getString("server", "savedir", "", 4), "/srv");
}

TEST(IniFile, GetStringNeverCutsACharacterInHalf) {
    // The value has 2 + 3 + 3 bytes. A limit of 4 falls inside the third character, so the cut
    // moves back to 2 bytes; a limit of 5 falls just behind it.
    const IniFile ini = IniFile::fromText("[s]\nk=ab接收\n");
    EXPECT_EQ(ini.getString("s", "k", "", 4), "ab");  // "接" is 3 bytes
    EXPECT_EQ(ini.getString("s", "k", "", 5), "ab接");
}

TEST(IniFile, SetRewritesOnlyItsOwnKeysAndKeepsEverythingElse) {
    IniFile ini = IniFile::fromText(kEdited);
    // Only the value is replaced: the indent, the spelling of the key and the blanks around "="
    // stay, while the blanks after the old value go.
    ASSERT_TRUE(ini.set("client", "clientport", "8683"));
    ASSERT_TRUE(ini.set("CLIENT", "hotkey", "81"));
    // The only NoTray line is in the second [CLIENT], which lookups do not reach. So the key is
    // added to the first one, after its last entry and before the blank line.
    ASSERT_TRUE(ini.set("client", "NoTray", "0"));
    ASSERT_TRUE(ini.set("server", "savedir", "/home/u/recv/"));
    ASSERT_TRUE(ini.set("current", "DirTimeType", "1"));
    EXPECT_EQ(ini.text(),
              "; velumo settings\n"
              "orphan=before any section\n"
              "[Client]\n"
              "  ClientPort = 8683\n"
              "; the hot key\n"
              "HotKey=81\n"
              "hotkey=99\n"
              "NoTray=0\n"
              "\n"
              "[plugin]\n"
              "; foreign comment\n"
              "color=\"deep blue\"\n"
              "#name=hidden\n"
              "[server]\n"
              "savedir=/home/u/recv/\n"
              "[CLIENT]\n"
              "NoTray=1\n"
              "[current]\n"
              "DirTimeType=1\n");
    EXPECT_EQ(ini.get("client", "NoTray"), "0");
}

TEST(IniFile, KeepsWindowsLineEndingsAndAByteOrderMark) {
    // The byte order mark must not hide the first header, or [dll] would not be found.
    IniFile ini = IniFile::fromText("\xEF\xBB\xBF[dll]\r\nisAnswer=1\r\n");
    EXPECT_EQ(ini.get("dll", "isAnswer"), "1");
    ASSERT_TRUE(ini.set("dll", "isAnswer", "-1"));
    // A new line takes over the line ending of the file.
    ASSERT_TRUE(ini.set("dll", "recvfilerename", "0"));
    EXPECT_EQ(ini.text(), "\xEF\xBB\xBF[dll]\r\nisAnswer=-1\r\nrecvfilerename=0\r\n");
}

TEST(IniFile, RefusesTextsThatWouldChangeTheFileStructure) {
    IniFile ini = IniFile::fromText("[server]\nsavedir=/a/\n");
    const std::string before = ini.text();
    // The line break would add a section of its own. The refusals below guard the other marks: "="
    // ends a key, "]" ends a section name, and ";" starts a comment.
    EXPECT_FALSE(ini.set("server", "savedir", "/a/\n[dll]\nisAnswer=-1"));
    EXPECT_FALSE(ini.set("server", "save=dir", "x"));
    EXPECT_FALSE(ini.set("serv]er", "k", "x"));
    EXPECT_FALSE(ini.set("server", "", "x"));
    EXPECT_FALSE(ini.set("server", ";k", "x"));
    EXPECT_EQ(ini.text(), before);
}

TEST(IniFile, SavesAndLoadsFiles) {
    TempDir dir;
    const std::string path = dir.str() + "/config.ini";

    std::optional<IniFile> missing = IniFile::load(path);
    ASSERT_TRUE(missing.has_value()) << "a missing file is an empty store";
    EXPECT_EQ(missing->text(), "");

    ASSERT_TRUE(missing->set("server", "serverport", "8686"));
    ASSERT_TRUE(missing->save(path));
    EXPECT_EQ(test::readFile(path), "[server]\nserverport=8686\n");
    EXPECT_EQ(IniFile::load(path)->get("SERVER", "ServerPort"), "8686");

    // Nothing but the file itself is left behind by the save.
    int entries = 0;
    // Counts what is in the folder, so a temporary file left over from saving would be noticed.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1);

    // No value is different from an empty store: a caller that took an unreadable file for an
    // empty one could save over its contents.
    EXPECT_FALSE(IniFile::load(dir.str()).has_value()) << "a folder is not readable as a file";
    EXPECT_FALSE(missing->save(dir.str() + "/no/such/folder/config.ini"));
}

}  // namespace
}  // namespace velumo
