// Paths below a folder: what openat2 refuses, the walk of older kernels
// refuses the same way, and openBeneath takes the walk by itself when the
// kernel hides openat2.
#include "platform/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/child_runs.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;

struct Case {
    const char* relative;
    int flags;
    int error;  // 0: opens
};

// A save folder with a sub-folder, a file, and links pointing inside and out.
class Beneath : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("save/sub/file", "x");
        dir.write("outside/secret", "s");
        fs::create_symlink(dir.path() / "save/sub", dir.path() / "save/linkdir");
        fs::create_symlink("sub/file", dir.path() / "save/linkfile");
        fs::create_symlink(dir.path() / "outside", dir.path() / "save/sub/out");
        fs::create_symlink("nowhere", dir.path() / "save/sub/dangling");
    }

    // What each case gives with `open`: "" when all as expected, else the
    // cases that differ.
    template <class Open>
    std::string mismatches(Open open) const {
        static const Case kCases[] = {
            {"sub/file", O_RDONLY, 0},
            {"sub//./file", O_RDONLY, 0},
            {"", O_PATH | O_DIRECTORY, 0},
            {"sub", O_PATH | O_DIRECTORY, 0},
            {"sub/", O_PATH | O_DIRECTORY, 0},
            {"sub/new", O_WRONLY | O_CREAT | O_EXCL, 0},
            {"sub/file", O_PATH | O_DIRECTORY, ENOTDIR},
            {"sub/file/x", O_RDONLY, ENOTDIR},
            {"missing/file", O_RDONLY, ENOENT},
            {"linkdir/file", O_RDONLY, ELOOP},           // a link on the way
            {"linkdir", O_PATH | O_DIRECTORY, ENOTDIR},  // a link as the folder
            {"linkfile", O_RDONLY, ELOOP},               // a link as the name
            {"sub/out/secret", O_RDONLY, ELOOP},         // out through a link
            {"sub/dangling", O_WRONLY | O_CREAT, ELOOP},
            {"../outside/secret", O_RDONLY, EXDEV},
            {"sub/../../outside/secret", O_RDONLY, EXDEV},
            {"/etc/passwd", O_RDONLY, EXDEV},
        };
        const OwnedFd save = openFolder(dir.str() + "/save");
        if (!save.valid())
            return "save folder not opened";
        std::string out;
        for (const Case& c : kCases) {
            ::unlinkat(save.get(), "sub/new", 0);
            errno = 0;
            const int fd = open(save.get(), c.relative, c.flags, 0600);
            const int error = fd >= 0 ? 0 : errno;
            if (fd >= 0)
                ::close(fd);
            if (error != c.error)
                out += std::string(c.relative) + ": " + (error ? std::strerror(error) : "opened") + "; ";
        }
        if (fs::exists(dir.path() / "nowhere"))
            out += "the dangling link was followed; ";
        return out;
    }

    test::TempDir dir;
};

bool kernelHasOpenat2() {
    return ::syscall(SYS_openat2, -1, "", nullptr, 0) < 0 && errno != ENOSYS;
}

TEST_F(Beneath, Openat2RefusesLinksAndWaysOut) {
    if (!kernelHasOpenat2())
        GTEST_SKIP() << "this kernel has no openat2; the walk is tested below";
    EXPECT_EQ(mismatches(openBeneath), "");
    EXPECT_TRUE(beneathUsesOpenat2());
}

TEST_F(Beneath, LevelByLevelWalkRefusesTheSame) {
    EXPECT_EQ(mismatches(openBeneathLevelByLevel), "");
}

// The real detection: the child's kernel calls answer ENOSYS for openat2.
TEST_F(Beneath, WithoutOpenat2TheWalkTakesOver) {
    const test::ReadOnlyRun run = test::runWithoutOpenat2([&] {
        std::string out = mismatches(openBeneath);
        if (beneathUsesOpenat2())
            out += "still on openat2; ";
        // Folders made level by level stop at a link, and leave nothing
        // behind it.
        const OwnedFd save = openFolder(dir.str() + "/save");
        if (!makeFoldersBeneath(save.get(), "new/a/b").valid())
            out += "new/a/b not made: " + std::string(std::strerror(errno)) + "; ";
        if (makeFoldersBeneath(save.get(), "sub/out/made").valid())
            out += "made through a link; ";
        return out;
    });
    ASSERT_TRUE(run.available) << run.why;
    EXPECT_EQ(run.result, "");
    EXPECT_TRUE(fs::is_directory(dir.path() / "save/new/a/b"));
    EXPECT_FALSE(fs::exists(dir.path() / "outside/made"));
}

}  // namespace
}  // namespace velumo
