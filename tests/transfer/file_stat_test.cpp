/*
 * Checks how a file's times, mode, name and path become the values that describe it to a peer.
 * Three tests feed tables to toFileTime, fileAttributes and wirePath, which need no file on disk.
 * The last two run describeFile on real entries and expect the same tick and attribute rules to
 * show up in its result.
 */
#include "transfer/file_stat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace velumo {
namespace {

// A file time counts 100 ns ticks from 1601: (seconds + 11644473600) * 10000000 + nanoseconds /
// 100. For 1577836800 s the sum is 13222310400 s, and 123456789 ns add 1234567 ticks. The result
// is unsigned, so earlier times must stop at 0 and not wrap.
TEST(FileTime, FromUnixTime) {
    const struct {
        timespec unix;
        std::uint64_t fileTime;
    } cases[] = {
        {{0, 0}, 116444736000000000ull},
        // 2020-01-01 00:00:00 UTC, and with 123456789 ns (kept to 100 ns).
        {{1577836800, 0}, 132223104000000000ull},
        {{1577836800, 123456789}, 132223104001234567ull},
        // 1601-01-01 itself, and anything earlier.
        {{-11644473600, 0}, 0},
        {{-11644473601, 0}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toFileTime(c.unix), c.fileTime) << c.unix.tv_sec << "." << c.unix.tv_nsec;
}

// The bits add up: a regular file gives 0x20 and a folder 0x10, a leading dot adds 0x02, and a
// missing owner write bit adds 0x01. So the read-only folder .git is 0x10 + 0x02 + 0x01 = 0x13.
TEST(Attributes, FromModeAndName) {
    const struct {
        mode_t mode;
        const char* name;
        std::uint32_t bits;
    } cases[] = {
        {S_IFREG | 0644, "a.txt", 0x20},
        {S_IFDIR | 0755, "docs", 0x10},
        {S_IFREG | 0444, "a.txt", 0x21},
        {S_IFREG | 0066, "a.txt", 0x21},  // others may write, the owner not
        {S_IFREG | 0644, ".bashrc", 0x22},
        {S_IFDIR | 0555, ".git", 0x13},
        {S_IFCHR | 0666, "null", 0x40},
        {S_IFIFO | 0644, "fifo", 0x40},
        {S_IFSOCK | 0755, "sock", 0x40},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fileAttributes(c.mode, c.name), c.bits) << std::oct << c.mode << " " << c.name;
}

TEST(WirePath, FitsTheFieldByDroppingLeadingFolders) {
    const std::string d(100, 'd'), e(100, 'e'), f(100, 'f');
    std::string chinese;
    for (int i = 0; i < 120; ++i)
        chinese += "文";  // 3 bytes in UTF-8, 2 in GB18030
    // The limit is 255 bytes. At 256, dropping the leading slash is enough; the path with several
    // folders has 312, so its first folder goes too and 210 remain. The Chinese path has 372 bytes
    // in UTF-8 but 252 in GB18030, so it stays whole.
    const struct {
        const char* name;
        std::string path;
        std::string wire;
    } cases[] = {
        {"short", "/home/u/a.txt", "/home/u/a.txt"},
        {"255 bytes", "/" + std::string(245, 'x') + "/name.txt", "/" + std::string(245, 'x') + "/name.txt"},
        {"256 bytes", "/" + std::string(246, 'x') + "/name.txt", std::string(246, 'x') + "/name.txt"},
        {"several folders", "/" + d + "/" + e + "/" + f + "/name.txt", e + "/" + f + "/name.txt"},
        {"counted in GB18030", "/home/" + chinese + "/a.txt", "/home/" + chinese + "/a.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wirePath(c.path), c.wire) << c.name;
}

TEST(DescribeFile, RegularFile) {
    test::TempDir dir;
    const auto path = dir.write("报告.txt", "hello").string();
    const timespec times[2] = {{1577836800, 0}, {1600000000, 500}};  // access, write
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    const FileDescription d = describeFile(path);
    EXPECT_EQ(d.path, path);
    EXPECT_EQ(d.attributes, 0x20u);
    EXPECT_EQ(d.size, 5u);
    EXPECT_EQ(d.lastAccessTime, 132223104000000000ull);
    // The 500 ns of the write time are the 5 ticks at the end.
    EXPECT_EQ(d.lastWriteTime, 132444736000000005ull);
    // utimensat cannot set a creation time, so no exact value can be expected.
    EXPECT_NE(d.creationTime, 0u);
}

TEST(DescribeFile, HiddenReadOnlyFolderAndMissing) {
    test::TempDir dir;
    const auto hidden = dir.write(".profile", "x").string();
    ASSERT_EQ(chmod(hidden.c_str(), 0444), 0);
    EXPECT_EQ(describeFile(hidden).attributes, 0x23u);

    std::filesystem::create_directory(dir.path() / "sub");
    const FileDescription folder = describeFile((dir.path() / "sub").string());
    EXPECT_EQ(folder.attributes, 0x10u);
    EXPECT_EQ(folder.size, 0u);

    // A missing file gives a default description, with no exception.
    EXPECT_EQ(describeFile((dir.path() / "missing").string()), FileDescription{});
}

}  // namespace
}  // namespace velumo
