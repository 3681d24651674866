// velumo-cli's conventions: --help and --version with every command, usage
// errors exit 2, and the probe command.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/cli_process.h"
#include "support/loopback_pair.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

using test::CliProcess;
using test::TempDir;

// One row per way of calling: the exit status, and a text the output
// must hold (stdout for 0, stderr otherwise). None of them reaches a peer:
// the ports are closed and the paths do not pass the checks before sending.
TEST(CliOptions, ArgumentsAsATable) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    const std::string closed = std::to_string(test::closedLoopbackPort());
    const std::string version = std::string("velumo-cli ") + VELUMO_VERSION + " (protocol 1.70)";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string shown;     // found in the output
        std::string notShown;  // never in it
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: velumo-cli [OPTIONS] SUBCOMMAND", ""},
        {{"-h"}, 0, "Usage: velumo-cli [OPTIONS] SUBCOMMAND", ""},
        {{"--version"}, 0, version, ""},
        // Each command its own usage and options, -h as --help.
        {{"serve", "-h"}, 0, "Usage: velumo-cli serve [OPTIONS]", "SUBCOMMAND"},
        {{"serve", "--help"}, 0, "--save-dir DIR", "--port"},
        {{"send", "--help"}, 0, "Usage: velumo-cli send [OPTIONS] ADDRESS PATH...", "--save-dir"},
        {{"send", "-h"}, 0, "-q,--quiet", ""},
        {{"message", "-h"}, 0, "Usage: velumo-cli message [OPTIONS] ADDRESS TEXT...", ""},
        {{"hosts", "--help"}, 0, "Usage: velumo-cli hosts [OPTIONS]", ""},
        {{"probe", "-h"}, 0, "Usage: velumo-cli probe [OPTIONS] ADDRESS", ""},
        {{"probe", "--version"}, 0, version, ""},
        {{"send", "--version"}, 0, version, ""},
        // Usage errors.
        {{}, 2, "A subcommand is required", ""},
        {{"nonsense"}, 2, "unknown command 'nonsense'", ""},
        {{"probe"}, 2, "ADDRESS is required", ""},
        {{"probe", "a", "b"}, 2, "velumo-cli probe:", ""},
        {{"send"}, 2, "velumo-cli send:", ""},
        {{"send", "127.0.0.1"}, 2, "PATH is required", ""},
        {{"send", "--", "127.0.0.1"}, 2, "PATH is required", ""},
        {{"send", "--port", "0", "127.0.0.1", "/x"}, 2, "--port", ""},
        {{"send", "--port=65536", "127.0.0.1", "/x"}, 2, "--port", ""},
        {{"send", "--port", "x", "127.0.0.1", "/x"}, 2, "--port", ""},
        {{"send", "--all", "127.0.0.1", "/x"}, 2, "--all", ""},
        {{"serve", "extra"}, 2, "extra", ""},
        {{"serve", "--save-dir"}, 2, "--save-dir", ""},
        {{"hosts", "--all"}, 2, "--all", ""},
        {{"message"}, 2, "ADDRESS is required", ""},
        {{"message", "10.0.0.1"}, 2, "TEXT is required", ""},
        {{"message", "10.0.0.1", ""}, 2, "1 to 65536 bytes", ""},
        {{"message", "no-such-name", "hi"}, 2, "no running velumo", ""},
        {{"send", "no-such-name", "/etc/hostname"}, 2, "no running velumo", ""},
        // `--` ends the options: "--json" is a path here.
        {{"send", "--port", closed, "127.0.0.1", "--", "--json"}, 1, "velumo-cli send: --json: No such file or directory (this machine)", ""},
        // A message's words after its address are its text, options or not.
        {{"message", "--port", closed, "127.0.0.1", "use", "--version", "to", "check"}, 1, "127.0.0.1 port " + closed + ": ", "velumo-cli 0"},
        {{"message", "--port", closed, "127.0.0.1", "-h"}, 1, "Connection refused", "Usage:"},
    };
    // No instance runs in this runtime folder, so no name is known.
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + home.str()};
    for (const Case& c : cases) {
        CliProcess cli(c.args, home.str(), env);
        const std::string call = ::testing::PrintToString(c.args);
        EXPECT_EQ(cli.wait(10000), c.status) << call;
        std::string out;
        for (const std::string& line : cli.lines())
            out += line + "\n";
        const std::string shown = c.status == 0 ? out : cli.stderrText();
        EXPECT_NE(shown.find(c.shown), std::string::npos) << call << "\n"
                                                          << shown;
        if (!c.notShown.empty())
            EXPECT_EQ((out + cli.stderrText()).find(c.notShown), std::string::npos) << call;
        if (c.status == 2)
            EXPECT_EQ(out, "") << call;
    }
}

// Answered before the settings are read.
TEST(CliOptions, HelpVersionAndUsageErrorsWriteNoSettings) {
    TempDir home;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"serve", "--version"}, {"send", "-h"}, {"bogus"}}) {
        CliProcess cli(args, home.str());
        cli.wait(5000);
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config"));
}

TEST(CliOptions, HostsWithoutARunningInstanceFails) {
    TempDir home;
    CliProcess cli({"hosts"}, home.str(), {"XDG_RUNTIME_DIR=" + home.str()});
    EXPECT_EQ(cli.wait(5000), 1);
    EXPECT_NE(cli.stderrText().find("no running instance"), std::string::npos) << cli.stderrText();
}

TEST(CliProbe, AnswersWhenAnInstanceRunsAndFailsWhenNone) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir serverHome, clientHome;
    {
        // Runs before serve starts, while nothing should answer on the loopback address.
        CliProcess nobody({"probe", "127.0.0.1"}, clientHome.str());
        EXPECT_EQ(nobody.wait(10000), 1);
    }
    const std::string runtime = serverHome.str() + "/run";
    std::filesystem::create_directories(runtime);
    CliProcess serve({"serve"}, serverHome.str(), {"XDG_RUNTIME_DIR=" + runtime});
    // Probing before this line appears would race with serve opening its port.
    ASSERT_NE(serve.waitForLine("listening on port 8683"), "") << serve.stderrText();
    CliProcess probe({"probe", "127.0.0.1"}, clientHome.str());
    EXPECT_EQ(probe.wait(10000), 0) << probe.stderrText();
    ASSERT_FALSE(probe.lines().empty());
    EXPECT_NE(probe.lines()[0].find("file service answers, presence answers"), std::string::npos);
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(5000), 0);
}

}  // namespace
}  // namespace velumo
