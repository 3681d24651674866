#include "app/firewall.h"

#include "support/fake_programs.h"
#include "support/private_network.h"
#include "support/child_runs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velumo {
namespace {

using test::FakePrograms;
using test::TempDir;
using Calls = std::vector<std::vector<std::string>>;

// Two networks with five rules each, so a full ufw run is 1 + 2 * 5 = 11 calls.
const std::vector<std::string> kNets = {"192.168.7.0/24", "10.1.0.0/16"};
const std::string kModule = "/opt/velumo/velumo";

// ufw answers in English only under LC_ALL=C, as the real one would not.
const std::string kUfwActive =
    "case \"$1\" in status) if [ \"$LC_ALL\" = C ]; then echo 'Status: active'; else echo 'Statut : actif'; fi;; esac\n"
    "exit 0";
// Accepts rules as well, so a rule sent by mistake would not fail here; only the call record gives
// it away.
const std::string kUfwInactive = "case \"$1\" in status) echo 'Status: inactive';; esac; exit 0";

// Only the stand-ins can be found; the machine's own firewall tools are
// never run.
class Firewall : public ::testing::Test {
protected:
    Firewall() : fakes(dir.path() / "bin") {
        tools.searchPath = fakes.folder().string();
        tools.privileged = true;
        tools.ufwConfig = (dir.path() / "ufw.conf").string();
        tools.toolTimeoutMs = 5000;
    }
    // Only 8683 is handed in; the rules for 8685 and 8686 expected below come from
    // registerFirewall itself.
    bool run(const std::vector<std::string>& nets = kNets) { return registerFirewall(tools, kModule, 8683, nets); }

    TempDir dir;
    FakePrograms fakes;
    ExternalTools tools;
};

std::vector<std::string> ufwAllow(const std::string& proto, const std::string& net, const std::string& port,
                                  const std::string& name) {
    // Each element is one argument, so a name with blanks such as "tarnbox port 1" stays in one
    // piece after "comment".
    return {"allow", "proto", proto, "from", net, "to", "any", "port", port, "comment", name};
}

TEST_F(Firewall, ActiveUfwGetsEveryPortFromEverySubnet) {
    fakes.add("ufw", kUfwActive);
    EXPECT_TRUE(run());
    Calls expected = {{"status"}};
    for (const std::string& net : kNets) {
        expected.push_back(ufwAllow("tcp", net, "8686", "tarnbox port 1"));
        expected.push_back(ufwAllow("udp", net, "8686", "tarnbox uport 1"));
        expected.push_back(ufwAllow("tcp", net, "8685", "velumot port"));
        expected.push_back(ufwAllow("tcp", net, "8683", "velumot"));
        expected.push_back(ufwAllow("udp", net, "8683", "velumot announce"));
    }
    EXPECT_EQ(fakes.calls("ufw"), expected);
}

TEST_F(Firewall, UfwStatusAndRefusals) {
    struct Case {
        const char* what;
        std::string body;
        bool result;
        std::size_t calls;
    };
    // A refused status query ends the attempt after one call, but a refused rule does not stop the
    // others: all 11 calls are made and the result is still false. A rule that already exists
    // counts as success, since ufw exits with 0.
    const Case cases[] = {
        {"inactive", kUfwInactive, true, 1},
        {"not root", "echo 'ERROR: You need to be root to run this script'; exit 1", false, 1},
        {"a rule refused", "case \"$1\" in status) echo 'Status: active'; exit 0;; esac; exit 1", false, 11},
        {"existing rules", "case \"$1\" in status) echo 'Status: active';; *) echo 'Skipping adding existing rule';; esac",
         true, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(fakes.folder() / "ufw.calls");
        fakes.add("ufw", c.body);
        EXPECT_EQ(run(), c.result);
        EXPECT_EQ(fakes.calls("ufw").size(), c.calls);
    }
}

TEST_F(Firewall, NoManagerOrNoNetworkMeansNothingToDo) {
    EXPECT_TRUE(run());
    // Both managers are there from now on, so the empty records below are due to the networks
    // alone; not even the status is asked for.
    fakes.add("ufw", kUfwActive);
    fakes.add("firewall-cmd", "exit 0");
    // No network of our own to open to, or only texts that are no network.
    EXPECT_TRUE(run({}));
    // In turn: text after the network, no address, a prefix above 32, a prefix of 0, which would
    // open the ports to every address, and no prefix at all.
    EXPECT_TRUE(run({"1.2.3.0/24 comment x", "x", "1.2.3.4/33", "1.2.3.0/0", "1.2.3.0/"}));
    EXPECT_TRUE(fakes.calls("ufw").empty());
    EXPECT_TRUE(fakes.calls("firewall-cmd").empty());
}

TEST_F(Firewall, InactiveUfwAndNoFirewalldRunNoRuleCommand) {
    fakes.add("ufw", kUfwInactive);
    EXPECT_TRUE(run());
    EXPECT_EQ(fakes.calls("ufw"), (Calls{{"status"}}));
}

// The whole rule is a single argument, and the inner quotes are part of what firewall-cmd
// receives.
std::string rich(const std::string& net, const std::string& port, const std::string& proto) {
    return "--add-rich-rule=rule family=\"ipv4\" source address=\"" + net + "\" port port=\"" + port +
           "\" protocol=\"" + proto + "\" accept";
}

TEST_F(Firewall, RunningFirewalldGetsRichRulesSavedAndInEffect) {
    fakes.add("firewall-cmd", "exit 0");
    EXPECT_TRUE(run({"192.168.7.0/24"}));
    const std::string net = "192.168.7.0/24";
    const std::vector<std::string> rules = {rich(net, "8686", "tcp"), rich(net, "8686", "udp"),
                                            rich(net, "8685", "tcp"), rich(net, "8683", "tcp"),
                                            rich(net, "8683", "udp")};
    // firewalld keeps saved and running rules apart, so the same five are sent twice: with
    // --permanent to outlast a reload, and without it to work at once.
    std::vector<std::string> permanent = rules;
    permanent.insert(permanent.begin(), "--permanent");
    EXPECT_EQ(fakes.calls("firewall-cmd"), (Calls{{"--state"}, permanent, rules}));
}

TEST_F(Firewall, FirewalldNotRunningOrRefusing) {
    fakes.add("firewall-cmd", "echo 'not running'; exit 252");
    EXPECT_TRUE(run());
    EXPECT_EQ(fakes.calls("firewall-cmd"), (Calls{{"--state"}}));

    std::filesystem::remove(fakes.folder() / "firewall-cmd.calls");
    fakes.add("firewall-cmd", "case \"$1\" in --state) exit 0;; esac; echo 'Authorization failed.'; exit 253");
    EXPECT_FALSE(run());
    // The state query, the refused permanent call and the call for the running rules, which is
    // made even though the first one failed.
    EXPECT_EQ(fakes.calls("firewall-cmd").size(), 3u);
}

TEST_F(Firewall, WithoutRightsTheFirewallIsOnlyInspected) {
    tools.privileged = false;
    fakes.add("ufw", kUfwActive);
    fakes.add("firewall-cmd", "exit 252");
    struct Case {
        const char* conf;  // nullptr: no ufw.conf
        bool result;
    };
    // Only a file that says "no" rules ufw out. With quotes or without, "yes" means that rules may
    // be missing, and with no file the state is unknown, so the answer is false as well.
    const Case cases[] = {{"ENABLED=no\n", true}, {"# x\nENABLED=yes\n", false}, {"ENABLED=\"yes\"\n", false}, {nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conf ? c.conf : "no conf");
        std::filesystem::remove(tools.ufwConfig);
        if (c.conf)
            dir.write("ufw.conf", c.conf);
        EXPECT_EQ(run(), c.result);
    }
    // firewalld's state needs no rights; its rules do.
    fakes.add("firewall-cmd", "exit 0");
    // Rules ufw out again, so the false below comes from firewalld alone.
    dir.write("ufw.conf", "ENABLED=no\n");
    EXPECT_FALSE(run());
    EXPECT_TRUE(fakes.calls("ufw").empty());
    const Calls fw = fakes.calls("firewall-cmd");
    EXPECT_TRUE(std::all_of(fw.begin(), fw.end(), [](const auto& c) { return c == std::vector<std::string>{"--state"}; }));
}

TEST(FirewallSubnets, NetworkOfAddressAndMask) {
    struct Case {
        uint32_t address, mask;
        const char* text;
    };
    const Case cases[] = {
        {0xC0A8072Au, 0xFFFFFF00u, "192.168.7.0/24"},
        {0x0A01FE03u, 0xFFFF0000u, "10.1.0.0/16"},
        {0xAC100001u, 0xFFF00000u, "172.16.0.0/12"},
        {0x0A000001u, 0xFFFFFFFFu, "10.0.0.1/32"},
        {0x0A000001u, 0u, ""},
        {0x0A000001u, 0xFF00FF00u, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(subnetText(c.address, c.mask), c.text);
}

TEST(FirewallSubnets, AdaptersThatAreUpButNotLoopbackOrVirtualBridges) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    EXPECT_TRUE(localSubnets().empty());  // only lo
    // lan0 is up with two addresses and must yield two networks. docker0 is the same kind of
    // adapter and also up, so only its name or address can exclude it. down0 has an address but is
    // never set up.
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
        {"ip", "addr", "add", "192.168.50.7/24", "dev", "lan0"},
        {"ip", "addr", "add", "10.20.30.40/16", "dev", "lan0"},
        {"ip", "link", "set", "lan0", "up"},
        {"ip", "link", "add", "docker0", "type", "veth", "peer", "name", "docker1"},
        {"ip", "addr", "add", "172.17.0.1/16", "dev", "docker0"},
        {"ip", "link", "set", "docker0", "up"},
        {"ip", "link", "add", "down0", "type", "veth", "peer", "name", "down1"},
        {"ip", "addr", "add", "192.168.60.1/24", "dev", "down0"},
    };
    for (std::vector<std::string> cmd : setup) {
        // The full path makes the call independent of the search path.
        cmd[0] = "/usr/sbin/ip";
        const test::ChildRun r = test::runProgram(cmd);
        if (r.exitCode != 0)
            GTEST_SKIP() << "cannot make dummy adapters: " << r.output;
    }
    std::vector<std::string> nets = localSubnets();
    std::sort(nets.begin(), nets.end());
    EXPECT_EQ(nets, (std::vector<std::string>{"10.20.0.0/16", "192.168.50.0/24"}));
}

}  // namespace
}  // namespace velumo
