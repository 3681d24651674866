// velumo-cli serve as a user runs it: settings, the product port, a silent
// connection, stopping by signal, a port that is taken.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "net/tcp_socket.h"
#include "support/cli_process.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

using test::CliProcess;
using test::TempDir;
using Clock = std::chrono::steady_clock;

// Follows the life of a serve process from its first start to its exit, with plain sockets as
// clients or as a rival for the port. Time limits are measured on the steady clock, so a change of
// the system time cannot upset them. Tests that connect first wait for the listening line, because
// an earlier attempt could be refused.
long msSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(Serve, FirstRunWritesDefaultsAndServesOnProductPort) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    CliProcess serve({"serve"}, home.str());
    ASSERT_NE(serve.waitForLine("listening on port 8683"), "") << serve.stderrText();

    const std::string ini = test::readFile(home.path() / ".config/velumo-cli/data/config.ini");
    EXPECT_NE(ini.find("serverport=8686"), std::string::npos) << ini;
    EXPECT_NE(ini.find("clientport=8686"), std::string::npos) << ini;
    EXPECT_NE(ini.find("autorecv=1"), std::string::npos) << ini;

    // A client that says nothing is closed by the instance after 2 s.
    TcpSocket client;
    ASSERT_TRUE(client.create());
    ASSERT_TRUE(client.connect("127.0.0.1", 8683));
    const auto start = Clock::now();
    char byte;
    EXPECT_EQ(client.read(&byte, 1, 5), 0);  // orderly close: short count
    EXPECT_GE(msSince(start), 1800);
    EXPECT_LT(msSince(start), 4000);

    const auto stopAt = Clock::now();
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(5000), 0);
    EXPECT_LT(msSince(stopAt), 2000);
}

TEST(Serve, StopsOnInterruptWhileAConnectionIsOpen) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    CliProcess serve({"serve"}, home.str());
    ASSERT_NE(serve.waitForLine("listening on port"), "") << serve.stderrText();
    TcpSocket client;
    ASSERT_TRUE(client.create());
    ASSERT_TRUE(client.connect("127.0.0.1", 8683));
    serve.signal(SIGINT);
    EXPECT_EQ(serve.wait(5000), 0);
}

TEST(Serve, PortInUseIsReportedWithExitCode1) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    TcpSocket squatter;
    ASSERT_TRUE(squatter.create());
    ASSERT_TRUE(squatter.bind(8683));
    ASSERT_TRUE(squatter.listen(5));

    CliProcess serve({"serve"}, home.str());
    EXPECT_EQ(serve.wait(5000), 1);
    const std::string err = serve.stderrText();
    EXPECT_NE(err.find("8683"), std::string::npos) << err;
    EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
    for (const auto& line : serve.lines())
        EXPECT_EQ(line.find("listening"), std::string::npos) << line;
}

// Both command lines are wrong in themselves, an unknown command and a surplus argument, so they
// must end before any port is needed.
TEST(Serve, UsageErrorsExitWith2) {
    TempDir home;
    CliProcess unknown({"frobnicate"}, home.str());
    EXPECT_EQ(unknown.wait(5000), 2);
    CliProcess extra({"serve", "surplus"}, home.str());
    EXPECT_EQ(extra.wait(5000), 2);
}

}  // namespace
}  // namespace velumo
