#include "platform/folders.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velumo {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(Folders, DesktopComesFromUserDirsWithHomeExpanded) {
    TempDir home;
    ScopedEnv h("HOME", home.str());
    ScopedEnv c("XDG_CONFIG_HOME", home.str() + "/cfg");
    home.write("cfg/user-dirs.dirs", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(desktopFolder(), home.str() + "/Schreibtisch");
}

TEST(Folders, DesktopFallsBackToHomeDesktop) {
    TempDir home;
    ScopedEnv h("HOME", home.str());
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
    struct stat st{};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Folders, RuntimeFolderOfAnotherUserIsPassedOver) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    TempDir run;
    TempDir home;
    ScopedEnv r("XDG_RUNTIME_DIR", run.str());
    ScopedEnv h("HOME", home.str());
    const std::string taken = run.str() + "/velumo";
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);
    const std::string f = runtimeFolder();
    ASSERT_FALSE(f.empty());
    EXPECT_NE(f, taken);
    struct stat st{};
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
