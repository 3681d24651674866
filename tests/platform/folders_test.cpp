/*
 * Checks where the platform code finds the desktop, configuration and runtime folders and its own
 * executable. Each folder test points the environment variables at throwaway folders, so the
 * answers must follow the environment at the time of the call. The runtime folder tests also look
 * at the disk, since that function creates what it returns.
 */
#include "platform/folders.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace velumo {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(Folders, DesktopComesFromUserDirsWithHomeExpanded) {
    TempDir home;
    ScopedEnv h("HOME", home.str());
    ScopedEnv c("XDG_CONFIG_HOME", home.str() + "/cfg");
    // The value holds the literal text $HOME, and the file lies under XDG_CONFIG_HOME: the reader
    // must skip the comment line, drop the quotes and put in the home path.
    home.write("cfg/user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(desktopFolder(), home.str() + "/Schreibtisch");
}

TEST(Folders, DesktopFallsBackToHomeDesktop) {
    TempDir home;
    ScopedEnv h("HOME", home.str());
    // Nothing creates this folder, so there is no user-dirs.dirs to read; configHome() still
    // returns the path as set.
    ScopedEnv c("XDG_CONFIG_HOME", home.str() + "/none");
    EXPECT_EQ(desktopFolder(), home.str() + "/Desktop");
    EXPECT_EQ(configHome(), home.str() + "/none");
}

TEST(Folders, ConfigHomeIgnoresRelativeValue) {
    TempDir home;
    ScopedEnv h("HOME", home.str());
    ScopedEnv c("XDG_CONFIG_HOME", "relative/path");
    EXPECT_EQ(configHome(), home.str() + "/.config");
}

TEST(Folders, RuntimeFolderIsCreatedPrivate) {
    TempDir run;
    ScopedEnv r("XDG_RUNTIME_DIR", run.str());
    const std::string f = runtimeFolder();
    ASSERT_EQ(f, run.str() + "/velumo");
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The pipes, the lock and the hand-off of one process ask at once at start:
// each must get the same folder, never a fallback shared with other sessions.
TEST(Folders, ThreadsAskingAtOnceGetTheSameRuntimeFolder) {
    // A fresh, empty folder each round makes the threads compete to create it again.
    for (int round = 0; round < 20; ++round) {
        TempDir run;
        ScopedEnv r("XDG_RUNTIME_DIR", run.str());
        constexpr int kThreads = 8;
        std::vector<std::string> got(kThreads);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                // Each thread spins until all eight have arrived; otherwise the first could finish
                // before the last starts.
                ++ready;
                while (ready.load() < kThreads) {
                }
                got[i] = runtimeFolder();
            });
        for (std::thread& t : threads)
            t.join();
        for (const std::string& f : got)
            ASSERT_EQ(f, run.str() + "/velumo") << "round " << round;
    }
}

TEST(Folders, RuntimeFolderOfAnotherUserIsPassedOver) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    TempDir run;
    TempDir home;
    ScopedEnv r("XDG_RUNTIME_DIR", run.str());
    ScopedEnv h("HOME", home.str());
    const std::string taken = run.str() + "/velumo";
    // The mode is already right, so only the owner makes this folder unfit.
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);
    const std::string f = runtimeFolder();
    ASSERT_FALSE(f.empty());
    EXPECT_NE(f, taken);
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Folders, ModulePathIsThisExecutable) {
    const std::string p = modulePath();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(access(p.c_str(), X_OK), 0);
    EXPECT_NE(p.find("test_platform"), std::string::npos);
}

}  // namespace
}  // namespace velumo
