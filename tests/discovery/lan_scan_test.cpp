// The sweep's decisions without any traffic: adapters, own address list,
// address ranges, the addresses swept, and the pause.
#include "discovery/lan_scan.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <set>

namespace velumo {
namespace {

// The result stays in network byte order, as inet_pton writes it and as InterfaceAddress is filled
// here; code that compares or counts addresses must apply ntohl first.
std::uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// The flags are those of an ordinary running adapter, so only the name, the address or the mask
// can make adapterEntries turn it down.
InterfaceAddress up(const char* name, const char* address, const char* mask) {
    return {name, IFF_UP | IFF_BROADCAST, ip(address), ip(mask)};
}

// Drains a whole SweepPlan into a list, in sweep order. The callback given to next answers true
// for an address to pass over, which is how `known` hosts drop out; own addresses are left out by
// the plan itself. Use it for small ranges only, since every address is stored.
std::vector<std::string> targets(std::vector<AddressRange> ranges, const std::string& own,
                                 const std::set<std::string>& known = {}) {
    std::vector<std::string> out;
    SweepPlan plan(std::move(ranges), own);
    while (auto a = plan.next([&](const std::string& a) { return known.count(a) > 0; }))
        out.push_back(*a);
    return out;
}

// AddressRange holds host-order numbers, so neighbouring hosts differ by one and ranges compare
// numerically.
AddressRange range(const char* first, const char* last) { return {ntohl(ip(first)), ntohl(ip(last))}; }

TEST(Sweep, OneSlash24SubnetSkipsOwnAndKnownAddresses) {
    const auto adapters = adapterEntries({up("eth0", "192.168.1.10", "255.255.255.0")}, {});
    ASSERT_EQ(adapters.size(), 1u);
    const std::string own = ownAddressList(adapters);
    EXPECT_EQ(own, "192.168.1.10;");
    const auto ranges = addressRanges(adapters);
    ASSERT_EQ(ranges.size(), 1u);
    const auto swept = targets(ranges, own, {"192.168.1.77"});
    ASSERT_EQ(swept.size(), 252u);  // .1 to .254 without .10 and .77
    EXPECT_EQ(swept.front(), "192.168.1.1");
    EXPECT_EQ(swept.back(), "192.168.1.254");
    // .10 is missing as the own address and .77 through the callback, while .0 and .255 never
    // belong to the range of a /24.
    for (const char* skipped : {"192.168.1.10", "192.168.1.77", "192.168.1.0", "192.168.1.255"})
        EXPECT_EQ(std::count(swept.begin(), swept.end(), skipped), 0) << skipped;
}

TEST(Sweep, OwnAddressIsMatchedWholeNotAsATail) {
    // "1.1.1.1;" is the tail of "11.1.1.1;" but not an own address.
    EXPECT_TRUE(isOwnAddress("11.1.1.1;10.0.0.5;", "10.0.0.5"));
    EXPECT_FALSE(isOwnAddress("11.1.1.1;", "1.1.1.1"));
    // The false tail match comes first here and the real entry second: the search must go on after
    // rejecting a match.
    EXPECT_TRUE(isOwnAddress("11.1.1.1;1.1.1.1;", "1.1.1.1"));
}

// The virtual adapters have ordinary flags, addresses and masks, so their names alone must exclude
// them. Loopback and down adapters are excluded by their flags.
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
    // Each adapter is passed alone with an empty filter, so no row can hide or replace another.
    for (const Case& c : cases)
        EXPECT_EQ(adapterEntries({c.i}, {}).size(), c.kept ? 1u : 0u) << c.i.name;
}

TEST(Sweep, InterfaceSettingRestrictsTheAdapters) {
    const std::vector<InterfaceAddress> all{up("eth0", "10.1.0.2", "255.255.255.0"),
                                            up("eth1", "10.2.0.2", "255.255.255.0"),
                                            up("wlan0", "10.3.0.2", "255.255.255.0")};
    // An empty setting means no restriction, not an empty selection.
    EXPECT_EQ(adapterEntries(all, AdapterFilter::fromSetting("")).size(), 3u);
    // Blanks around a name and the empty item after the last comma are ignored. The result follows
    // the order of the adapters, not of the setting: eth0 comes first although wlan0 is named
    // first.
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
    // Every entry ends in a semicolon, the last one too; isOwnAddress is given lists in this form.
    EXPECT_EQ(ownAddressList(adapters), "10.20.30.40;192.168.1.10;");
    const auto ranges = addressRanges(adapters);
    ASSERT_EQ(ranges.size(), 2u);
    // Network and broadcast address of the /28 are no hosts.
    EXPECT_EQ(addressText(ranges[0].first), "10.20.30.33");
    // 40 masked with 240 gives network .32 and broadcast .47, which leaves .33 to .46.
    EXPECT_EQ(addressText(ranges[0].last), "10.20.30.46");
    EXPECT_EQ(addressText(ranges[1].first), "192.168.1.1");
    EXPECT_EQ(addressText(ranges[1].last), "192.168.1.254");
    // A /16 network address ends in 0 and its last in 255: raised and lowered.
    const auto wide = addressRanges(adapterEntries({up("eth0", "172.20.5.9", "255.255.0.0")}, {}));
    // addressRanges does not limit the size: the /16 comes back whole. Only sweepRanges cuts it
    // down.
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(addressText(wide[0].first), "172.20.0.1");
    EXPECT_EQ(addressText(wide[0].last), "172.20.255.254");
}

TEST(Sweep, SmallSubnetsLeaveOutTheirNetworkAndBroadcastAddress) {
    struct Case {
        const char *address, *mask, *first, *last;
    } cases[] = {
        {"10.1.2.35", "255.255.255.240", "10.1.2.33", "10.1.2.46"},     // /28
        {"10.1.2.5", "255.255.255.252", "10.1.2.5", "10.1.2.6"},        // /30
        {"10.1.2.9", "255.255.255.248", "10.1.2.9", "10.1.2.14"},       // /29
        {"10.1.2.7", "255.255.255.254", "10.1.2.6", "10.1.2.7"},        // /31: both are hosts
        {"10.1.2.200", "255.255.255.128", "10.1.2.129", "10.1.2.254"},  // /25
    };
    for (const Case& c : cases) {
        const auto ranges = addressRanges(adapterEntries({up("eth0", c.address, c.mask)}, {}));
        ASSERT_EQ(ranges.size(), 1u) << c.address;
        EXPECT_EQ(ranges[0], range(c.first, c.last)) << c.address << "/" << c.mask;
    }
    // A /30 sweeps just the one other host.
    const auto adapters = adapterEntries({up("eth0", "10.1.2.5", "255.255.255.252")}, {});
    EXPECT_EQ(targets(addressRanges(adapters), ownAddressList(adapters)), std::vector<std::string>{"10.1.2.6"});
}

TEST(Sweep, LargeSubnetsAreSweptNearTheOwnAddressOnly) {
    struct Case {
        const char *address, *mask;
        int maxPrefix;
        const char *first, *last;
    } cases[] = {
        {"10.213.141.20", "255.255.0.0", 20, "10.213.133.20", "10.213.149.19"},   // centred
        {"10.213.3.7", "255.255.0.0", 20, "10.213.0.1", "10.213.16.0"},           // held in at the start
        {"10.213.250.9", "255.255.0.0", 20, "10.213.239.255", "10.213.255.254"},  // and at the end
        {"10.213.3.7", "255.255.240.0", 20, "10.213.0.1", "10.213.15.254"},       // a /20 whole
        {"10.213.3.7", "255.255.0.0", 16, "10.213.0.1", "10.213.255.254"},        // setting /16
        {"10.5.6.7", "255.0.0.0", 24, "10.5.5.135", "10.5.6.134"},                // a /8, 256 of it
    };
    for (const Case& c : cases) {
        const auto ranges = sweepRanges(adapterEntries({up("eth0", c.address, c.mask)}, {}), c.maxPrefix);
        ASSERT_EQ(ranges.size(), 1u) << c.address;
        EXPECT_EQ(ranges[0], range(c.first, c.last)) << c.address << "/" << c.mask << " max /" << c.maxPrefix;
    }
}

TEST(Sweep, AdaptersTakeTurns) {
    // A /16 beside a /29: the small subnet is through after a few turns,
    // not after the 4 096 addresses of the large one.
    const auto adapters = adapterEntries(
        {up("eth0", "172.20.5.9", "255.255.0.0"), up("eth1", "10.1.2.9", "255.255.255.248")}, {});
    SweepPlan plan(sweepRanges(adapters, kDefaultSweepMaxPrefix), ownAddressList(adapters));
    std::vector<std::string> first;
    // An exhausted plan yields "" here, which shows up as a mismatch in the list instead of
    // reading an empty optional.
    for (int i = 0; i < 12; ++i)
        first.push_back(plan.next({}).value_or(""));
    // The /29 has five addresses left besides its own .9, so it is through after the tenth entry
    // and the /16 takes both remaining turns.
    EXPECT_EQ(first, (std::vector<std::string>{"172.20.0.1", "10.1.2.10", "172.20.0.2", "10.1.2.11",
                                               "172.20.0.3", "10.1.2.12", "172.20.0.4", "10.1.2.13",
                                               "172.20.0.5", "10.1.2.14", "172.20.0.6", "172.20.0.7"}));
    // Seven of the first twelve addresses came from the /16, hence the 7 added below. Its window
    // runs from 0.1 to 16.0 and holds sixteen addresses ending in .0 (1.0 to 16.0) and sixteen
    // ending in .255 (0.255 to 15.255).
    int rest = 0;
    while (plan.next({}))
        ++rest;
    // The nearest 4 096 of the /16, without own, .0 and .255 addresses.
    EXPECT_EQ(rest + 7, 4096 - 1 - 16 - 16);
}

TEST(Sweep, OneSubnetOfTwoAdaptersIsSweptOnce) {
    const auto adapters = adapterEntries(
        {up("eth0", "10.1.2.9", "255.255.255.248"), up("wlan0", "10.1.2.10", "255.255.255.248")}, {});
    EXPECT_EQ(targets(sweepRanges(adapters, kDefaultSweepMaxPrefix), ownAddressList(adapters)),
              (std::vector<std::string>{"10.1.2.11", "10.1.2.12", "10.1.2.13", "10.1.2.14"}));
}

TEST(Sweep, AddressesOfTheOwnSubnets) {
    const auto adapters = adapterEntries({up("eth0", "10.213.3.7", "255.255.0.0")}, {});
    // The subnet counts here, not the swept window: 250.9 is far outside the 4096 addresses around
    // 3.7 but still an own-subnet address.
    EXPECT_TRUE(inOwnSubnet(adapters, ntohl(ip("10.213.250.9"))));
    // The broadcast address lies inside the /16 numerically but is no host, so it does not count.
    EXPECT_FALSE(inOwnSubnet(adapters, ntohl(ip("10.213.255.255"))));
    EXPECT_FALSE(inOwnSubnet(adapters, ntohl(ip("10.214.0.1"))));
}

TEST(Sweep, APlanOverASlash8IsLazy) {
    // Some 16 million addresses: next must work them out one at a time, as a list built in advance
    // would cost time and memory.
    SweepPlan plan({range("10.0.0.1", "10.255.255.254")}, "");
    int taken = 0;
    // The count is tested before next is called, so no fourth address is lost and the check below
    // sees 10.0.0.4.
    while (taken < 3 && plan.next({}))
        ++taken;
    EXPECT_EQ(plan.next({}), "10.0.0.4");
}

TEST(Sweep, PauseGrowsWithTheHostsOnline) {
    struct Case {
        int online, elapsed, pause;
    } cases[] = {
        {0, 3, 27},
        {4, 30, 5},
        {5, 30, 25},
        {15, 30, 55},
        {16, 30, 64},
        {16, 10, 79},
        {50, 30, 200},
        {51, 30, 2000},
        {51, 0, 2025},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sweepPauseSeconds(c.online, c.elapsed), c.pause) << c.online << " " << c.elapsed;
}

}  // namespace
}  // namespace velumo
