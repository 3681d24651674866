// The sweep's decisions without any traffic: adapters, own address list,
// address ranges, the addresses swept, and the pause.
#include "discovery/lan_scan.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <set>

namespace velumo {
namespace {

std::uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

InterfaceAddress up(const char* name, const char* address, const char* mask) {
    return {name, IFF_UP | IFF_BROADCAST, ip(address), ip(mask)};
}

std::vector<std::string> targets(const AddressRange& r, const std::string& own,
                                 const std::set<std::string>& known = {}) {
    std::vector<std::string> out;
    forEachSweepTarget(r, own, [&](const std::string& a) { return known.count(a) > 0; },
                       [&](const std::string& a) {
                           out.push_back(a);
                           return true;
                       });
    return out;
}

TEST(Sweep, OneSlash24SubnetSkipsOwnAndKnownAddresses) {
    const auto adapters = adapterEntries({up("eth0", "192.168.1.10", "255.255.255.0")}, {});
    ASSERT_EQ(adapters.size(), 1u);
    const std::string own = ownAddressList(adapters);
    EXPECT_EQ(own, "192.168.1.10;");
    const auto ranges = addressRanges(adapters);
    ASSERT_EQ(ranges.size(), 1u);
    const auto swept = targets(ranges[0], own, {"192.168.1.77"});
    ASSERT_EQ(swept.size(), 252u);  // .1 to .254 without .10 and .77
    EXPECT_EQ(swept.front(), "192.168.1.1");
    EXPECT_EQ(swept.back(), "192.168.1.254");
    for (const char* skipped : {"192.168.1.10", "192.168.1.77", "192.168.1.0", "192.168.1.255"})
        EXPECT_EQ(std::count(swept.begin(), swept.end(), skipped), 0) << skipped;
}

TEST(Sweep, OwnAddressIsMatchedWholeNotAsATail) {
    // "1.1.1.1;" is the tail of "11.1.1.1;" but not an own address.
    EXPECT_TRUE(isOwnAddress("11.1.1.1;10.0.0.5;", "10.0.0.5"));
    EXPECT_FALSE(isOwnAddress("11.1.1.1;", "1.1.1.1"));
    EXPECT_TRUE(isOwnAddress("11.1.1.1;1.1.1.1;", "1.1.1.1"));
}

TEST(Sweep, AdapterRules) {
    struct Case {
        InterfaceAddress i;
        bool kept;
    } cases[] = {
        {up("eth0", "10.1.2.3", "255.255.0.0"), true},
        {up("eth1", "10.1.2.3", "255.255.255.255"), false},  // host mask
        {up("eth2", "0.1.2.3", "255.0.0.0"), false},
        {{"eth3", IFF_BROADCAST, ip("10.9.0.1"), ip("255.255.255.0")}, false},  // down
        {{"lo", IFF_UP | IFF_LOOPBACK, ip("127.0.0.1"), ip("255.0.0.0")}, false},
        {up("vmnet8", "172.16.5.1", "255.255.255.0"), false},
        {up("docker0", "172.17.0.1", "255.255.0.0"), false},
        {up("br-3f2a", "172.18.0.1", "255.255.0.0"), false},
        {up("virbr0", "192.168.122.1", "255.255.255.0"), false},
        {up("lxcbr0", "10.0.3.1", "255.255.255.0"), false},
        {up("wlan0", "192.168.7.20", "255.255.255.0"), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(adapterEntries({c.i}, {}).size(), c.kept ? 1u : 0u) << c.i.name;
}

TEST(Sweep, InterfaceSettingRestrictsTheAdapters) {
    const std::vector<InterfaceAddress> all{up("eth0", "10.1.0.2", "255.255.255.0"),
                                            up("eth1", "10.2.0.2", "255.255.255.0"),
                                            up("wlan0", "10.3.0.2", "255.255.255.0")};
    EXPECT_EQ(adapterEntries(all, AdapterFilter::fromSetting("")).size(), 3u);
    const auto some = adapterEntries(all, AdapterFilter::fromSetting(" wlan0 , eth0,"));
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0].interfaceName, "eth0");
    EXPECT_EQ(some[1].interfaceName, "wlan0");
    // A virtual bridge stays out even when named.
    EXPECT_TRUE(adapterEntries({up("docker0", "172.17.0.1", "255.255.0.0")},
                               AdapterFilter::fromSetting("docker0"))
                    .empty());
}

TEST(Sweep, TwoSubnetsInAdapterOrder) {
    const auto adapters = adapterEntries({up("eth1", "10.20.30.40", "255.255.255.240"),
                                          up("eth0", "192.168.1.10", "255.255.255.0")},
                                         {});
    EXPECT_EQ(ownAddressList(adapters), "10.20.30.40;192.168.1.10;");
    const auto ranges = addressRanges(adapters);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(addressText(ranges[0].first), "10.20.30.32");
    EXPECT_EQ(addressText(ranges[0].last), "10.20.30.47");
    EXPECT_EQ(addressText(ranges[1].first), "192.168.1.1");
    EXPECT_EQ(addressText(ranges[1].last), "192.168.1.254");
    // A /16 network address ends in 0 and its last in 255: raised and lowered.
    const auto wide = addressRanges(adapterEntries({up("eth0", "172.20.5.9", "255.255.0.0")}, {}));
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(addressText(wide[0].first), "172.20.0.1");
    EXPECT_EQ(addressText(wide[0].last), "172.20.255.254");
}

TEST(Sweep, StopsWhenTheVisitSaysSo) {
    const AddressRange r{0x0A000001, 0x0AFFFFFE};  // a whole /8, never listed
    int visited = 0;
    forEachSweepTarget(r, "", {}, [&](const std::string&) { return ++visited < 3; });
    EXPECT_EQ(visited, 3);
}

TEST(Sweep, PauseGrowsWithTheHostsOnline) {
    struct Case {
        int online, elapsed, pause;
    } cases[] = {
        {0, 3, 27}, {4, 30, 5},   {5, 30, 25},   {15, 30, 55},  {16, 30, 64},
        {16, 10, 79}, {50, 30, 200}, {51, 30, 2000}, {51, 0, 2025},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sweepPauseSeconds(c.online, c.elapsed), c.pause) << c.online << " " << c.elapsed;
}

}  // namespace
}  // namespace velumo
