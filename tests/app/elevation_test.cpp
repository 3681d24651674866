#include "app/elevated_modes.h"
#include "app/elevation.h"

#include "support/fake_programs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace velumo {
namespace {

namespace fs = std::filesystem;
using test::FakePrograms;
using test::TempDir;
using Calls = std::vector<std::vector<std::string>>;

// The module path and every system folder lie in a temporary folder;
// pkexec, ufw and the others are recording stand-ins.
class Integration : public ::testing::Test {
protected:
    Integration() : fakes(dir.path() / "bin") {
        // The blank in the folder name is deliberate: the path must reach pkexec as one argument
        // and needs quotes in a desktop entry.
        ctx.modulePath = dir.str() + "/opt/Velumo App/velumo";
        ctx.moduleBaseName = "velumo";
        ctx.displayName = kProductDisplayName;
        ctx.port = kProductPort;
        ctx.user.dataHome = dir.str() + "/home/.local/share";
        ctx.user.configHome = dir.str() + "/home/.config";
        ctx.user.sharedDataHome = dir.str() + "/root/usr/share";
        ctx.user.sharedConfigHome = dir.str() + "/root/etc/xdg";
        // Same root as the shared folders above, so a test can tell that nothing system-wide was
        // written by finding no "root" folder.
        ctx.system = systemEntryPlaces(dir.str() + "/root");
        ctx.tools.searchPath = fakes.folder().string();
        ctx.tools.privileged = true;
        ctx.tools.ufwConfig = dir.str() + "/ufw.conf";
        ctx.tools.toolTimeoutMs = 5000;
        ctx.tools.elevatedTimeoutMs = 5000;
        // One network means five rules, so each opening of an active ufw makes six calls: the
        // status query and the rules.
        ctx.subnets = std::vector<std::string>{"192.168.7.0/24"};
        fakes.add("ufw", "case \"$1\" in status) echo 'Status: active';; esac; exit 0");
    }
    DesktopEntries systemReg() const { return DesktopEntries(ctx.system, ctx.tools); }
    bool systemMenu() const { return systemReg().testMenu(ctx.modulePath, ctx.displayName, ctx.moduleBaseName); }
    bool systemAutostart() const { return systemReg().testAutostart(ctx.modulePath, ctx.moduleBaseName); }
    // The first recorded call is the status query, not a rule: six calls give 5. Without the test
    // for zero, the unsigned subtraction would wrap to a huge number.
    std::size_t ufwRules() const { return fakes.calls("ufw").size() > 0 ? fakes.calls("ufw").size() - 1 : 0; }

    TempDir dir;
    FakePrograms fakes;
    IntegrationContext ctx;
};

TEST_F(Integration, PkexecRunsTheModuleAsOurChildAndPassesItsExitCodeOn) {
    struct Case {
        int pkexecExit;
        std::optional<int> result;
    };
    // pkexec itself ends with 126 or 127 when it did not run the program, so these two give no
    // result instead of passing for a code of the module.
    const Case cases[] = {{0, 0}, {1, 1}, {3, 3}, {126, std::nullopt}, {127, std::nullopt}};
    const std::string ppidFile = dir.str() + "/ppid";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pkexecExit);
        // Without this the second case would find two recorded calls and fail the comparison with
        // one.
        fs::remove(fakes.folder() / "pkexec.calls");
        fakes.add("pkexec", "echo $PPID > " + test::shQuote(ppidFile) + "; exit " + std::to_string(c.pkexecExit));
        EXPECT_EQ(runElevated(ctx.tools, ctx.modulePath, "-rr1"), c.result);
        EXPECT_EQ(fakes.calls("pkexec"), (Calls{{ctx.modulePath, "-rr1"}}));
        // pkexec refuses parents that are gone: it must be our own child.
        EXPECT_EQ(test::readFile(ppidFile), std::to_string(::getpid()) + "\n");
    }
}

TEST_F(Integration, ElevatedRunIsWaitedFor) {
    const std::string done = dir.str() + "/done";
    // The file appears only after the pause, so a runElevated that returned early would find it
    // missing.
    fakes.add("pkexec", "sleep 0.3; touch " + test::shQuote(done) + "; exit 1");
    EXPECT_EQ(runElevated(ctx.tools, ctx.modulePath, "-ra1"), 1);
    EXPECT_TRUE(fs::exists(done));
}

TEST_F(Integration, ElevatedRunThatCannotHappen) {
    // No pkexec at all.
    EXPECT_EQ(runElevated(ctx.tools, ctx.modulePath, "-rr1"), std::nullopt);
    // With pkexec in place, the missing result below can only come from the relative path, and the
    // empty call record shows it was refused before anything started.
    fakes.add("pkexec", "exit 0");
    // A relative path would be looked up in root's PATH.
    EXPECT_EQ(runElevated(ctx.tools, "velumo", "-rr1"), std::nullopt);
    EXPECT_TRUE(fakes.calls("pkexec").empty());
    // An answer that never comes ends at the time limit.
    fakes.add("pkexec", "exec sleep 20");
    ctx.tools.elevatedTimeoutMs = 200;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runElevated(ctx.tools, ctx.modulePath, "-rr1"), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// State of the system folders when a mode starts. NoSystemData puts a plain file where the shared
// data folder belongs, so the menu entry cannot be written.
enum class Before {
    Nothing,
    Installed,
    NoSystemData
};

// One row: the command line, the starting state, the expected code and the entries expected
// afterwards. Against shell habit 1 means done and 0 means failed or nothing to remove, as in the
// "-rr0" row that starts from Nothing.
struct ModeCase {
    const char* commandLine;
    Before before;
    std::optional<int> exitCode;
    bool menuAfter;
    bool autostartAfter;
};

// Every mode opens the firewall first; the table's exit codes are those the
// elevating side waits for.
const ModeCase kModes[] = {
    {"-raa", Before::Nothing, 1, true, true},
    {"-raa", Before::NoSystemData, 0, false, false},  // the entry failed: autostart not tried
    {"-rr1", Before::Nothing, 1, true, false},
    {"-rr1", Before::NoSystemData, 0, false, false},
    {"-rr1 trailing text", Before::Nothing, 1, true, false},
    {"-rr0", Before::Installed, 1, false, true},
    {"-rr0", Before::Nothing, 0, false, false},
    {"-ra1", Before::Nothing, 1, false, true},
    {"-ra0", Before::Installed, 1, true, false},
    {"-ra0", Before::Nothing, 0, false, false},
    {"-rfire", Before::Nothing, 1, false, false},
    {"-rfi", Before::Nothing, 1, false, false},  // four characters decide
    {"-rfirewall", Before::Installed, 1, true, true},
};

TEST_F(Integration, ElevatedModesWriteTheSystemFoldersAndEndWithTheirCodes) {
    for (const ModeCase& m : kModes) {
        SCOPED_TRACE(std::string(m.commandLine) + " before " + std::to_string(static_cast<int>(m.before)));
        // Each row starts without entries and without recorded ufw calls; leftovers would satisfy
        // or spoil the checks of the next row.
        fs::remove_all(dir.path() / "root");
        fs::remove(fakes.folder() / "ufw.calls");
        if (m.before == Before::Installed) {
            ASSERT_TRUE(systemReg().installMenu(ctx.modulePath, false, ctx.displayName, ctx.moduleBaseName));
            ASSERT_TRUE(systemReg().setAutostart(ctx.autostartCommand(), true, ctx.moduleBaseName));
        }
        // Only the data folder is blocked; the autostart folder under etc/xdg could still be
        // created. So a missing autostart entry after "-raa" shows that the step was skipped, not
        // that it failed.
        if (m.before == Before::NoSystemData)
            dir.write("root/usr/share", "not a folder");
        EXPECT_EQ(runElevatedMode(m.commandLine, ctx), m.exitCode);
        EXPECT_EQ(systemMenu(), m.menuAfter);
        EXPECT_EQ(systemAutostart(), m.autostartAfter);
        // Looks at the path itself as well, because writer and reader share DesktopEntries and
        // could agree on a wrong place.
        EXPECT_EQ(fs::exists(dir.path() / "root/etc/xdg/autostart/velumo.desktop"), m.autostartAfter);
        // Holds for rows that end with 0 too: a failed entry does not keep the firewall rules from
        // being added.
        EXPECT_EQ(ufwRules(), 5u);
        // The user's own folders are not the elevated run's business.
        EXPECT_FALSE(fs::exists(dir.path() / "home"));
    }
}

TEST_F(Integration, SystemAutostartStartsTheModuleHidden) {
    ASSERT_EQ(runElevatedMode("-ra1", ctx), 1);
    const std::string text = test::readFile(dir.path() / "root/etc/xdg/autostart/velumo.desktop");
    // The line breaks on both sides pin the whole line, so extra arguments would fail the test as
    // well.
    EXPECT_NE(text.find("\nExec=\"" + ctx.modulePath + "\" -h\n"), std::string::npos) << text;
}

TEST_F(Integration, OtherCommandLinesAreNoElevatedMode) {
    // Near misses: wrong case, too short, a digit other than 0 or 1, a missing dash, a leading
    // blank or another option in front. None may touch the firewall or the folders.
    for (const char* line : {"", "-h", "-hraa", "-RAA", "-Rr1", "-rr", "-r", "-rr2", "-ra", "raa",
                             "/home/u/file.txt", " -raa"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(runElevatedMode(line, ctx), std::nullopt);
    }
    EXPECT_TRUE(fakes.calls("ufw").empty());
    EXPECT_FALSE(fs::exists(dir.path() / "root"));
}

TEST_F(Integration, FirstRunInstallsForTheUserWithoutElevating) {
    // Present although it must not run: a needless elevation would then show up in the record.
    fakes.add("pkexec", "exit 1");
    fakes.add("ufw", "case \"$1\" in status) echo 'Status: inactive';; esac; exit 0");
    firstRunIntegration(ctx);
    EXPECT_TRUE(contextMenuInstalled(ctx));
    EXPECT_TRUE(autostartSet(ctx));
    EXPECT_TRUE(fakes.calls("pkexec").empty());
    EXPECT_FALSE(fs::exists(dir.path() / "root"));
}

TEST_F(Integration, FirstRunElevatesForWhatItCouldNotDo) {
    fakes.add("pkexec", "exit 1");
    // The firewall is on and refuses us.
    fakes.add("ufw", "case \"$1\" in status) echo 'Status: active';; *) exit 1;; esac");
    // The entries still fit into the home folder, so only the firewall is left over and the narrow
    // mode is asked for.
    firstRunIntegration(ctx);
    EXPECT_EQ(fakes.calls("pkexec"), (Calls{{ctx.modulePath, "-rfire"}}));

    // The user's folders cannot take the entries: everything elevated.
    fs::remove_all(dir.path() / "home");
    fs::remove(fakes.folder() / "pkexec.calls");
    // A file in place of the data folder stops the user's entries. One run with "-raa" then covers
    // entries and firewall together, so there is one request and not one for each step.
    dir.write("home/.local/share", "not a folder");
    firstRunIntegration(ctx);
    EXPECT_EQ(fakes.calls("pkexec"), (Calls{{ctx.modulePath, "-raa"}}));
}

TEST_F(Integration, OptionChoicesElevateOnlyWhenTheDirectChangeFails) {
    fakes.add("pkexec", "exit 1");
    EXPECT_TRUE(applyContextMenuChoice(ctx, true));
    EXPECT_TRUE(applyAutostartChoice(ctx, true));
    // The result is the state afterwards, not success: a removal that worked returns false.
    EXPECT_FALSE(applyAutostartChoice(ctx, false));
    EXPECT_FALSE(applyContextMenuChoice(ctx, false));
    EXPECT_TRUE(fakes.calls("pkexec").empty());
    // Every apply opens the firewall too: the status, then five rules.
    EXPECT_EQ(fakes.calls("ufw").size(), 4u * 6u);

    // Nothing left to remove: the elevated run gets its turn, and the state
    // read back is what the dialog shows.
    EXPECT_FALSE(applyContextMenuChoice(ctx, false));
    EXPECT_FALSE(applyAutostartChoice(ctx, false));
    EXPECT_EQ(fakes.calls("pkexec"), (Calls{{ctx.modulePath, "-rr0"}, {ctx.modulePath, "-ra0"}}));
}

TEST_F(Integration, OpenFirewallElevatesOnlyWhenRightsAreMissing) {
    fakes.add("pkexec", "exit 0");
    openFirewall(ctx);
    EXPECT_TRUE(fakes.calls("pkexec").empty());
    // Without rights the ufw settings file is read instead, and ENABLED=yes there means that rules
    // may be missing, which calls for the elevated run.
    ctx.tools.privileged = false;
    dir.write("ufw.conf", "ENABLED=yes\n");
    openFirewall(ctx);
    EXPECT_EQ(fakes.calls("pkexec"), (Calls{{ctx.modulePath, "-rfire"}}));
}

}  // namespace
}  // namespace velumo
