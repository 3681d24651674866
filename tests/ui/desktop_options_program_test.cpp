// The desktop program's options: help, the version and a mistyped option
// end the program before anything starts (no settings, no first-run
// entries, no runtime folder, no network), and what does start gets its
// switch first and its paths after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_runs.h"
#include "support/cli_process.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "ui/desktop_options.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;
using Action = DesktopCommandLine::Action;

// Every file and folder below `root`.
std::vector<std::string> treeOf(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.push_back(fs::relative(e.path(), root).string());
    return out;
}

TEST(DesktopOptions, HelpVersionAndUnknownOptionsEndAtOnceAndWriteNothing) {
    // Should one of them start the program after all, it must not sweep a
    // real network.
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string said;  // part of what it printed
    };
    const Case cases[] = {
        {{"--version"}, 0, std::string("velumo ") + VELUMO_VERSION + "\n"},
        {{"-h", "--version"}, 0, "velumo "},
        {{"--help"}, 0, "usage: velumo [-h] [PATH...]"},
        {{"/tmp/some file", "--help"}, 0, "--version"},
        {{"--bogus"}, 2, "velumo: unknown option '--bogus'"},
        {{"-x", "/tmp/a"}, 2, "unknown option '-x'"},
        {{"/tmp/a", "-v"}, 2, "unknown option '-v'"},
        {{"-h", "-raa"}, 2, "exclude each other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        test::TempDir home;
        const test::ScopedEnv h("HOME", home.str());
        const test::ScopedEnv config("XDG_CONFIG_HOME", home.str() + "/.config");
        const test::ScopedEnv runtime("XDG_RUNTIME_DIR", home.str() + "/run");
        const test::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
        std::vector<std::string> argv{test::builtProgram("velumo")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A started instance would run until killed: -1.
        const test::ChildRun run = test::runProgram(argv, {}, 5000);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        EXPECT_EQ(treeOf(home.path()), std::vector<std::string>{});
    }
}

TEST(DesktopOptions, TheSwitchGoesFirstAndPathsStayPaths) {
    const std::string here = fs::current_path().string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {{}, {}},
        {{"/a", "/b c"}, {"/a", "/b c"}},
        {{"-h"}, {"-h"}},
        {{"/a", "-h"}, {"-h", "/a"}},  // hidden wherever it stands
        {{"-rfire"}, {"-rfire"}},
        {{"-raa", "-raa"}, {"-raa"}},
        {{"--", "-h", "/a"}, {here + "/-h", "/a"}},  // after "--" a path, never a switch
        {{"rel", "--", "--help"}, {"rel", here + "/--help"}},
    };
    for (const Case& c : cases) {
        const DesktopCommandLine line = parseDesktopCommandLine(c.args);
        EXPECT_EQ(line.action, Action::kRun) << line.error;
        EXPECT_EQ(line.arguments, c.arguments);
    }
}

}  // namespace
}  // namespace velumo
