// velumo-cli's conventions: --help and --version with every command, usage
// errors exit 2, and the probe command.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/cli_process.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

using test::CliProcess;
using test::TempDir;

TEST(CliOptions, HelpAndVersionWithEveryCommandWriteNoSettings) {
    TempDir home;
    const std::vector<std::vector<std::string>> calls = {
        {"--help"}, {"--version"}, {"serve", "--help"}, {"send", "--help"}, {"probe", "--version"}, {"hosts", "--help"}, {"message", "--help"}};
    for (const auto& args : calls) {
        CliProcess cli(args, home.str());
        EXPECT_EQ(cli.wait(5000), 0) << args[0];
        ASSERT_FALSE(cli.lines().empty());
        const bool version = args.back() == "--version";
        EXPECT_NE(cli.lines()[0].find(version ? "velumo-cli 0." : "usage:"), std::string::npos) << cli.lines()[0];
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config"));
}

TEST(CliOptions, UsageErrorsExitWith2) {
    TempDir home;
    // No instance runs in this runtime folder, so no name is known.
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + home.str()};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"probe"}, {"probe", "a", "b"}, {"send"}, {"nonsense"}, {"hosts", "--all"}, {"message"}, {"message", "10.0.0.1"}, {"message", "10.0.0.1", ""}, {"message", "no-such-name", "hi"}, {"send", "no-such-name", "/etc/hostname"}}) {
        CliProcess cli(args, home.str(), env);
        EXPECT_EQ(cli.wait(5000), 2) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
    CliProcess named({"send", "no-such-name", "/etc/hostname"}, home.str(), env);
    named.wait(5000);
    EXPECT_NE(named.stderrText().find("no running velumo"), std::string::npos) << named.stderrText();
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
        CliProcess nobody({"probe", "127.0.0.1"}, clientHome.str());
        EXPECT_EQ(nobody.wait(10000), 1);
    }
    const std::string runtime = serverHome.str() + "/run";
    std::filesystem::create_directories(runtime);
    CliProcess serve({"serve"}, serverHome.str(), {"XDG_RUNTIME_DIR=" + runtime});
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
