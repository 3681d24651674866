/*
 * Exercises writeFileAtomically on a real temporary folder, first where it succeeds and then where
 * it must fail. Reading the target back would not reveal a leftover temporary, so the tests count
 * folder entries as well.
 */
#include "platform/atomic_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace velumo {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;

std::size_t entries(const fs::path& folder) {
    // The iterator skips "." and "..", so a count of 1 means the target stands alone.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporaryBehind) {
    TempDir dir;
    const fs::path target = dir.path() / "list.xml";
    ASSERT_TRUE(writeFileAtomically(target, "first, a longer text"));
    EXPECT_EQ(modeOf(target), 0600u) << "a new file is private";
    // The explicit length 7 keeps the NUL and the three bytes after it; as a plain literal the
    // text would end at "sec".
    ASSERT_TRUE(writeFileAtomically(target, std::string("sec\0ond", 7)));
    EXPECT_EQ(readFile(target), std::string("sec\0ond", 7));
    EXPECT_EQ(entries(dir.path()), 1u);

    // 0640 differs from the 0600 of a new file, so a kept mode can be told from a freshly set one.
    fs::permissions(target, fs::perms(0640));
    ASSERT_TRUE(writeFileAtomically(target, ""));
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(modeOf(target), 0640u) << "a replaced file keeps its permissions";
}

TEST(AtomicFile, FailuresLeaveTheFolderAsItWas) {
    TempDir dir;
    EXPECT_FALSE(writeFileAtomically(dir.path() / "missing" / "list.xml", "x"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));

    // A folder in the way: the rename fails, the temporary goes.
    fs::create_directory(dir.path() / "list.xml");
    EXPECT_FALSE(writeFileAtomically(dir.path() / "list.xml", "x"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "list.xml"));
    EXPECT_EQ(entries(dir.path()), 1u);

    EXPECT_FALSE(writeFileAtomically({}, "x"));
}

}  // namespace
}  // namespace velumo
