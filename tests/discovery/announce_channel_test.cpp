// The announce channel on an adapter (a veth) of a private network namespace:
// a second channel on the same port hears the announce, the re-announce of
// a changed record and the goodbye; the sender ignores its own datagrams,
// and channels whose adapters do not put the sender on the arrival link hear
// nothing. Which sources count as neighbours on a link, as a table.
#include "discovery/announce_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "support/child_runs.h"
#include "support/private_network.h"

namespace velumo {
namespace {

struct Heard {
    std::string source;
    AnnounceDatagram datagram;
};

class Ears {
public:
    void add(const std::string& source, const AnnounceDatagram& d) {
        std::lock_guard lock(mutex_);
        heard_.push_back({source, d});
        cv_.notify_all();
    }
    std::vector<Heard> waitFor(std::size_t n, int ms) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return heard_.size() >= n; });
        return heard_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Heard> heard_;
};

TEST(AnnounceChannel, AnnouncesOnStartAndChangeSaysGoodbyeAndIgnoresItself) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    const std::string ip = findProgram("ip", defaultProgramSearchPath());
    if (ip.empty())
        GTEST_SKIP() << "no ip program";
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{ip, "link", "add", "d0", "type", "veth", "peer", "name", "d1"},
          {ip, "addr", "add", "10.9.0.1/24", "dev", "d0"},
          {ip, "link", "set", "d1", "up"},
          {ip, "link", "set", "d0", "up"}}) {
        const auto r = test::runProgram(step, {}, 5000);
        if (r.exitCode != 0)
            GTEST_SKIP() << "cannot make an adapter: " << r.output;
    }
    AdapterEntry d0{"d0", inet_addr("10.9.0.1"), inet_addr("255.255.255.0")};
    AnnounceTiming timing;
    timing.adapterGapMs = 300;

    Ears senderHeard, listenerHeard;
    std::atomic<std::uint8_t> counter{1};
    AnnounceHooks sender;
    sender.ownGuid = [] { return std::string("M_SENDER"); };
    sender.ownCounter = [&] { return counter.load(); };
    sender.adapters = [&] { return std::vector<AdapterEntry>{d0}; };
    sender.heard = [&](const std::string& s, const AnnounceDatagram& d) { senderHeard.add(s, d); };
    // The broadcasts come back in on d0. The listener's adapter entry puts
    // the sender on that link; the deaf ones put it elsewhere: another
    // subnet on d0, or the right subnet on another link.
    AnnounceHooks listener;
    listener.ownGuid = [] { return std::string("M_LISTENER"); };
    listener.adapters = [] {
        return std::vector<AdapterEntry>{{"d0", inet_addr("10.9.0.2"), inet_addr("255.255.255.0")}};
    };
    listener.heard = [&](const std::string& s, const AnnounceDatagram& d) { listenerHeard.add(s, d); };
    Ears deafHeard;
    std::vector<std::unique_ptr<AnnounceChannel>> deaf;
    for (const AdapterEntry& entry : {AdapterEntry{"d0", inet_addr("10.8.0.2"), inet_addr("255.255.255.0")},
                                      AdapterEntry{"d1", inet_addr("10.9.0.2"), inet_addr("255.255.255.0")}}) {
        AnnounceHooks hooks;
        hooks.ownGuid = [] { return std::string("M_DEAF"); };
        hooks.adapters = [entry] { return std::vector<AdapterEntry>{entry}; };
        hooks.heard = [&](const std::string& s, const AnnounceDatagram& d) { deafHeard.add(s, d); };
        deaf.push_back(std::make_unique<AnnounceChannel>(8683, hooks, timing));
        ASSERT_TRUE(deaf.back()->start());
    }

    AnnounceChannel ear(8683, listener, timing);
    ASSERT_TRUE(ear.start());
    AnnounceChannel mouth(8683, sender, timing);
    ASSERT_TRUE(mouth.start());

    auto heard = listenerHeard.waitFor(1, 3000);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].source, "10.9.0.1");
    EXPECT_EQ(heard[0].datagram, (AnnounceDatagram{AnnounceKind::Announce, "M_SENDER"}));
    // A changed record is announced again, past the adapter gap.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ++counter;
    heard = listenerHeard.waitFor(2, 3000);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].datagram.kind, AnnounceKind::Announce);
    mouth.stop();
    heard = listenerHeard.waitFor(3, 3000);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[2].datagram, (AnnounceDatagram{AnnounceKind::Goodbye, "M_SENDER"}));
    ear.stop();
    // The sender got its own broadcasts back and took none.
    EXPECT_TRUE(senderHeard.waitFor(1, 200).empty());
    EXPECT_TRUE(deafHeard.waitFor(1, 0).empty());
    for (auto& d : deaf)
        d->stop();
}

TEST(AnnounceChannel, OnlyANeighbourOnTheArrivalLinkIsHeard) {
    const auto a = [](const char* dotted) { return inet_addr(dotted); };
    const std::vector<AdapterEntry> adapters{
        {"eth0", a("192.168.1.10"), a("255.255.255.0")},
        {"eth0", a("10.1.0.5"), a("255.255.0.0")},
        {"wlan0", a("172.16.4.2"), a("255.255.255.252")},
    };
    struct Case {
        const char* link;
        const char* source;
        bool heard;
    } cases[] = {
        {"eth0", "192.168.1.1", true},
        {"eth0", "192.168.1.254", true},
        {"eth0", "10.1.200.3", true},      // the second subnet of the same link
        {"eth0", "192.168.1.10", false},   // the own address
        {"eth0", "172.16.4.2", false},     // own, of another link
        {"eth0", "192.168.1.0", false},    // network address
        {"eth0", "192.168.1.255", false},  // broadcast address
        {"eth0", "192.168.2.7", false},    // routed in through a gateway
        {"eth0", "172.16.4.1", false},     // a neighbour of the other link
        {"wlan0", "172.16.4.1", true},
        {"wlan0", "192.168.1.1", false},
        {"lo", "127.0.0.1", false},
        {"eth9", "192.168.1.1", false},  // a link without an entry (left out by the settings)
        {"eth0", "0.0.0.0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isLinkNeighbour(adapters, c.link, a(c.source)), c.heard) << c.source << " on " << c.link;
}

}  // namespace
}  // namespace velumo
