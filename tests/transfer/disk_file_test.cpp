/*
 * Checks DiskFile against real files: what each combination of flags creates, truncates and lets
 * the caller write, and how seek, write, setEnd and read share one file position. Where a test
 * judges the result by path, it closes the DiskFile first and then looks through the file system.
 * Every test works in a TempDir of its own, so none relies on what another left behind.
 */
#include "transfer/disk_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;

TEST(DiskFileOpen, FlagsDecideCreationTruncationAndAccess) {
    const struct {
        const char* what;
        unsigned flags;
        bool exists;  // the file is there before, holding "old"
        bool opens;
        // The size right after a successful open, before the write below; for a refused open, what
        // must still be on disk.
        long sizeAfter;  // -1: no file afterwards
        bool writable;
    } cases[] = {
        {"partial file, missing", file_flags::kPartialFile, false, true, 0, true},
        {"partial file, existing keeps contents", file_flags::kPartialFile, true, true, 3, true},
        {"empty final, missing", file_flags::kEmptyFinal, false, true, 0, false},
        {"empty final, existing is truncated", file_flags::kEmptyFinal, true, true, 0, false},
        {"final trim, missing", file_flags::kFinalTrim, false, false, -1, false},
        {"final trim, existing", file_flags::kFinalTrim, true, true, 3, true},
        {"source, missing", file_flags::kSource, false, false, -1, false},
        {"source, existing is read only", file_flags::kSource, true, true, 3, false},
        {"read and write, existing", 0x42, true, true, 3, true},
        {"open-always bit alone does not create", 0x2041, false, false, -1, false},
        {"access bits 3", 0x43, true, false, 3, false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string path = dir.str() + "/f.bin";
        if (c.exists)
            dir.write("f.bin", "old");
        DiskFile f;
        // Without this reset an errno left by an earlier row would satisfy the check for a refused
        // open.
        errno = 0;
        EXPECT_EQ(f.open(path, c.flags), c.opens) << c.what;
        EXPECT_EQ(f.isOpen(), c.opens) << c.what;
        if (!c.opens) {
            EXPECT_NE(errno, 0) << c.what;
        }
        if (c.opens) {
            EXPECT_EQ(f.path(), path);
            EXPECT_EQ(f.size(), c.sizeAfter) << c.what;
            EXPECT_EQ(f.write("x", 1) == 1, c.writable) << c.what;
        }
        // This also runs after a refused open, so close() has to accept a DiskFile that holds no
        // file.
        f.close();
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        if (c.sizeAfter < 0) {
            EXPECT_TRUE(ec) << c.what << ": no file expected";
        } else if (!c.writable) {
            // The size is compared only where the write failed, since a successful one may change
            // it: the missing partial file opens with 0 bytes and holds 1 afterwards.
            EXPECT_EQ(static_cast<long>(size), c.sizeAfter) << c.what;
        }
    }
}

TEST(DiskFileOpen, NoInheritBitSetsCloseOnExec) {
    test::TempDir dir;
    dir.write("f", "");
    // The two values differ only in bit 0x80, so a change in close-on-exec can come from nothing
    // else.
    for (unsigned flags : {0x40u, 0xC0u}) {
        DiskFile f;
        ASSERT_TRUE(f.open(dir.str() + "/f", flags));
        const bool cloexec = (::fcntl(f.handle(), F_GETFD) & FD_CLOEXEC) != 0;
        EXPECT_EQ(cloexec, (flags & file_flags::kNoInherit) != 0) << std::hex << flags;
    }
}

TEST(DiskFileSeek, PastTheEndOfAFileOpenedForWriting) {
    test::TempDir dir;
    DiskFile f;
    ASSERT_TRUE(f.open(dir.str() + "/part", file_flags::kPartialFile));
    EXPECT_TRUE(f.seek(1000));
    EXPECT_EQ(f.size(), 0);  // the position alone does not grow the file
    EXPECT_EQ(f.write("tail", 4), 4);
    // Writing 4 bytes at offset 1000 ends the file at 1004; the later write at 0 overwrites and
    // adds nothing.
    EXPECT_EQ(f.size(), 1004);
    EXPECT_TRUE(f.seek(0));
    EXPECT_EQ(f.write("he", 2), 2);
    f.close();
    const std::string content = test::readFile(dir.path() / "part");
    ASSERT_EQ(content.size(), 1004u);
    EXPECT_EQ(content.substr(0, 2), "he");
    EXPECT_EQ(content.substr(1000), "tail");
}

TEST(DiskFileSeek, FailsWithoutAFileOrBeyondTheOffsetRange) {
    DiskFile closed;
    EXPECT_FALSE(closed.seek(0));
    test::TempDir dir;
    DiskFile f;
    ASSERT_TRUE(f.open(dir.str() + "/p", file_flags::kPartialFile));
    // This is 2^64 - 1, more than a signed file offset can hold. The refusal must leave the file
    // usable, which the next seek shows.
    EXPECT_FALSE(f.seek(~0ull));
    EXPECT_TRUE(f.seek(5));
}

TEST(DiskFileContents, SetEndGrowsAndTrimsAtThePosition) {
    test::TempDir dir;
    dir.write("p", "0123456789");
    DiskFile f;
    ASSERT_TRUE(f.open(dir.str() + "/p", file_flags::kPartialFile));
    ASSERT_TRUE(f.seek(42));
    EXPECT_TRUE(f.setEnd());
    EXPECT_EQ(f.size(), 42);
    EXPECT_TRUE(f.flush());
    // The file goes from 10 bytes to 42 and then to 4, so only the first four of the original
    // digits remain.
    ASSERT_TRUE(f.seek(4));
    EXPECT_TRUE(f.setEnd());
    f.close();
    EXPECT_EQ(test::readFile(dir.path() / "p"), "0123");

    DiskFile r;
    ASSERT_TRUE(r.open(dir.str() + "/p", file_flags::kSource));
    char buf[16] = {};
    ASSERT_TRUE(r.seek(1));
    // From offset 1 of a 4-byte file 3 bytes are left, although 16 are asked for; the next read
    // returns 0, which means the end and not an error.
    EXPECT_EQ(r.read(buf, sizeof buf), 3);  // short only at the end
    EXPECT_EQ(std::string(buf, 3), "123");
    EXPECT_EQ(r.read(buf, sizeof buf), 0);
    EXPECT_FALSE(r.setEnd());  // not open for writing
}

}  // namespace
}  // namespace velumo
