// The announce datagram: its exact bytes both ways, the strict parse, the
// broadcast address of a subnet, and the limit on what is acted upon.
#include "discovery/announce_datagram.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace velumo {
namespace {

using namespace std::string_literals;

TEST(AnnounceDatagram, FormatsTheExactBytes) {
    EXPECT_EQ(formatAnnounce({AnnounceKind::Announce, "M_1812660225"}), "VLM1 A\nG:M_1812660225\n");
    EXPECT_EQ(formatAnnounce({AnnounceKind::Goodbye, "M_1812660225__6C020B017600"}),
              "VLM1 B\nG:M_1812660225__6C020B017600\n");
    // Nothing to say without an identity, or one that would not parse back.
    EXPECT_EQ(formatAnnounce({AnnounceKind::Announce, ""}), "");
    EXPECT_EQ(formatAnnounce({AnnounceKind::Announce, "名字"}), "");
    EXPECT_EQ(formatAnnounce({AnnounceKind::Announce, std::string(120, 'x')}), "");
}

TEST(AnnounceDatagram, ParsesOnlyTheExactLayout) {
    struct Case {
        std::string bytes;
        bool ok;
        AnnounceKind kind;
    };
    const std::string longest = "VLM1 A\nG:" + std::string(128 - 10, 'g') + "\n";
    ASSERT_EQ(longest.size(), 128u);
    const Case cases[] = {
        {"VLM1 A\nG:M_1\n", true, AnnounceKind::Announce},
        {"VLM1 B\nG:M_1\n", true, AnnounceKind::Goodbye},
        {longest, true, AnnounceKind::Announce},
        {"VLM1 A\nG:" + std::string(128 - 9, 'g') + "\n", false, {}},  // 129 bytes
        {"VLM1 C\nG:M_1\n", false, {}},
        {"VLM2 A\nG:M_1\n", false, {}},
        {"vlm1 a\nG:M_1\n", false, {}},
        {"VLM1 A\nG:M_1", false, {}},      // no final line end
        {"VLM1 A\nG:M_1\n\n", false, {}},  // something after it
        {"VLM1 A\nG:M_1\r\n", false, {}},
        {"VLM1 A\nG:\n", false, {}},     // no identity
        {"VLM1 A\nG:M 1\n", false, {}},  // a blank inside
        {"VLM1 A\nG:M_\x01\n", false, {}},
        {"VLM1 A\nG:M_\xe5\x90\x8d\n", false, {}},
        {"VLM1 A\nG:M_1\0\n"s, false, {}},
        {"VLM1 A\nN:M_1\n", false, {}},
        {"VLM1 A\r\nG:M_1\n", false, {}},
        {"", false, {}},
        {"VLM1 A\n", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        const auto d = parseAnnounce(c.bytes);
        ASSERT_EQ(d.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(d->kind, c.kind);
            EXPECT_EQ(formatAnnounce(*d), c.bytes);
        }
    }
}

TEST(AnnounceDatagram, BroadcastAddressOfTheSubnet) {
    const auto addr = [](const char* text) { return inet_addr(text); };
    EXPECT_EQ(broadcastAddress(addr("10.213.3.7"), addr("255.255.0.0")), addr("10.213.255.255"));
    EXPECT_EQ(broadcastAddress(addr("192.168.1.10"), addr("255.255.255.0")), addr("192.168.1.255"));
    EXPECT_EQ(broadcastAddress(addr("10.0.0.5"), addr("255.255.255.252")), addr("10.0.0.7"));
    EXPECT_EQ(broadcastAddress(addr("10.0.0.17"), addr("255.255.255.240")), addr("10.0.0.31"));
}

TEST(AnnounceRateLimit, OneOfEachKindPerSourcePerIntervalAndAFewPerSecondInAll) {
    AnnounceRateLimit limit({.perSourceMs = 2000, .perSecond = 3, .sources = 8});
    const std::uint32_t t0 = 0xfffff000;  // the tick count wraps in between
    EXPECT_TRUE(limit.allow(1, t0));
    EXPECT_FALSE(limit.allow(1, t0 + 10));
    EXPECT_TRUE(limit.allow(2, t0 + 20));
    EXPECT_TRUE(limit.allow(3, t0 + 30));
    // The fourth source within the same second waits for the next one.
    EXPECT_FALSE(limit.allow(4, t0 + 40));
    EXPECT_TRUE(limit.allow(4, t0 + 1040));
    EXPECT_FALSE(limit.allow(1, t0 + 1999));
    // A goodbye soon after the announce is its own kind.
    EXPECT_TRUE(limit.allow(1, t0 + 1999, AnnounceKind::Goodbye));
    EXPECT_FALSE(limit.allow(1, t0 + 2010, AnnounceKind::Goodbye));
    EXPECT_TRUE(limit.allow(1, t0 + 2020));
    // A flood from one source over ten seconds: one every two seconds.
    AnnounceRateLimit flood;
    int taken = 0;
    for (std::uint32_t t = 0; t < 10000; t += 5)
        taken += flood.allow(7, t);
    EXPECT_EQ(taken, 5);
}

TEST(AnnounceRateLimit, AQuietSpellSavesUpABurstButTheRateStays) {
    // A room of hosts starting together: 40 new sources at once are taken,
    // then ten a second again, however many more come.
    AnnounceRateLimit limit({.perSourceMs = 2000, .perSecond = 10, .sources = 256, .burst = 40});
    int taken = 0;
    for (std::uint32_t s = 1; s <= 60; ++s)
        taken += limit.allow(s, 0);
    EXPECT_EQ(taken, 40);
    taken = 0;
    for (std::uint32_t s = 100; s < 200; ++s)
        taken += limit.allow(s, (s - 100) * 10);  // 100 more sources over the next second
    EXPECT_GE(taken, 9);
    EXPECT_LE(taken, 10);
}

TEST(AnnounceRateLimit, ASpoofedStormOfSourcesIsBoundedToo) {
    AnnounceRateLimit limit({.perSourceMs = 2000, .perSecond = 100, .sources = 4});
    for (std::uint32_t s = 1; s <= 4; ++s)
        EXPECT_TRUE(limit.allow(s, 0));
    // Every remembered source is still within its interval: a new one waits.
    EXPECT_FALSE(limit.allow(5, 100));
    // Once they are old, they make room.
    EXPECT_TRUE(limit.allow(5, 2100));
    int taken = 0;
    for (std::uint32_t s = 100; s < 10100; ++s)
        taken += limit.allow(s, 3000 + (s - 100) / 10);  // 10 000 sources in one second
    EXPECT_LE(taken, 100);
}

}  // namespace
}  // namespace velumo
