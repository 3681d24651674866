// The sweep loop of a running discovery manager on a link of its own (a
// veth pair in a private namespace, nobody behind it), and the kernel's
// neighbour table as the sweep reads it.
#include "app/settings_store.h"
#include "discovery/discovery_manager.h"
#include "discovery/neighbours.h"
#include "hosts/host_table.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/test_network.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace velumo {
namespace {

using Clock = std::chrono::steady_clock;

// Makes the link v0 (with `address`, e.g. "10.77.5.35/28") and its silent
// peer v1 in the private namespace the test has entered.
::testing::AssertionResult makeLink(const std::string& address) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
          {"addr", "add", address, "dev", "v0"},
          {"link", "set", "v0", "up"},
          {"link", "set", "v1", "up"}}) {
        const ChildResult r = test::runIp(args);
        if (r.exitCode != 0)
            return ::testing::AssertionFailure() << "ip " << args[0] << " " << args[1] << ": " << r.output;
    }
    return ::testing::AssertionSuccess();
}

struct Subnet {
    const char* name;
    const char* address;
};
void PrintTo(const Subnet& s, std::ostream* os) { *os << s.address; }

class SweepLoop : public ::testing::TestWithParam<Subnet> {};

TEST_P(SweepLoop, RunsPassAfterPass) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(makeLink(GetParam().address));
    test::TempDir dir;
    test::ScopedEnv home{"HOME", dir.str() + "/home"};
    test::ScopedEnv config{"XDG_CONFIG_HOME", dir.str() + "/home/.config"};
    std::filesystem::create_directories(dir.path() / "pipes");
    SettingsStore options(dir.str() + "/opt/velumo/velumo");
    HostTable table;
    ConnectionEngine engine;
    // Nobody answers behind v0: short connects keep the passes short.
    engine.setTimeouts(300, 1000);
    DiscoveryManager manager(options, table, dir.str() + "/pipes", &engine);
    ASSERT_TRUE(manager.start());
    // Pulses end the pauses between passes, as a rename on the options page does.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (manager.sweepPasses() < 3 && Clock::now() < deadline) {
        manager.wakeEvent().pulse();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(manager.sweepPasses(), 3) << GetParam().address;
    const auto stopping = Clock::now();
    EXPECT_TRUE(manager.stop());
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(SmallSubnets, SweepLoop,
                         ::testing::Values(Subnet{"slash28", "10.77.5.35/28"}, Subnet{"slash30", "10.77.5.5/30"},
                                           Subnet{"slash29", "10.77.5.9/29"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Neighbours, LiveEntriesOfTheTable) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    ASSERT_TRUE(makeLink("10.77.6.1/16"));
    struct Entry {
        const char *address, *state;
        bool live;
    } entries[] = {
        {"10.77.6.2", "permanent", true},
        {"10.77.6.3", "stale", true},
        {"10.77.200.4", "reachable", true},
        {"10.77.6.5", "noarp", false},
        {"10.77.6.6", "delay", true},
    };
    for (const Entry& e : entries) {
        const ChildResult r = test::runIp({"neigh", "replace", e.address, "lladdr", "02:00:00:00:00:07", "dev",
                                           "v0", "nud", e.state});
        ASSERT_EQ(r.exitCode, 0) << e.state << ": " << r.output;
    }
    std::set<std::string> found;
    for (const Neighbour& n : liveNeighbours()) {
        EXPECT_EQ(n.interfaceName, "v0");
        found.insert(addressText(n.address));
    }
    for (const Entry& e : entries)
        EXPECT_EQ(found.count(e.address), e.live ? 1u : 0u) << e.address << " " << e.state;
}

}  // namespace
}  // namespace velumo
