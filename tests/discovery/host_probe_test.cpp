// The asynchronous probe against scripted loopback peers: what it says, how
// it reads the answer and what it publishes, case by case.
#include "discovery/host_probe.h"

#include "hosts/host_table.h"
#include "platform/little_endian.h"
#include "platform/tick.h"
#include "support/host_items.h"
#include "support/presence_test_peers.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velumo {
namespace {

// The manager as the probes see it: publications and blocking probes are
// recorded instead of done.
class RecordingOwner : public ProbeOwner {
public:
    explicit RecordingOwner(std::uint16_t port) : port_(port) {
        own_ = test::makeOwnHost("M_OWN", "me", {.changeCount = 7, .workGroup = "g", .version = test::kThisVersion});
        table_.setOwnItem(&own_);
        ctx_.table = &table_;
        ctx_.port = &port_;
    }
    ~RecordingOwner() override { table_.setOwnItem(nullptr); }

    const PresenceContext& presence() const override { return ctx_; }
    const StopSignal& stopSignal() const override { return stop_; }
    bool publish(const HostRecord& r, int) override {
        std::lock_guard lock(mutex_);
        published_.push_back(r);
        return true;
    }
    void startBlockingProbe(const std::string& address, ProbeMode mode) override {
        std::lock_guard lock(mutex_);
        blocking_.emplace_back(address, mode);
    }
    std::vector<HostRecord> published() {
        std::lock_guard lock(mutex_);
        return published_;
    }
    std::vector<std::pair<std::string, ProbeMode>> blocking() {
        std::lock_guard lock(mutex_);
        return blocking_;
    }
    const HostItem& own() const { return own_; }

private:
    HostItem own_;
    HostTable table_;
    StopSignal stop_;  // never stopped: the probes run to their end
    std::atomic<std::int32_t> port_;
    PresenceContext ctx_;
    std::mutex mutex_;
    std::vector<HostRecord> published_;
    std::vector<std::pair<std::string, ProbeMode>> blocking_;
};

bool waitUntil(const std::function<bool()>& done, int ms = 5000) {
    const std::uint32_t start = tickCount();
    while (!done()) {
        if (tickCount() - start > static_cast<std::uint32_t>(ms))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

HostRecord storedPeer(std::uint8_t online, std::uint8_t counter, std::uint8_t source) {
    return test::makeHost("M_PEER", "peer", "127.0.0.1",
                          {.online = online, .source = source, .changeCount = counter, .workGroup = "g", .version = test::kThisVersion});
}

std::string syncAnswer(std::int32_t code, std::uint8_t held, std::uint8_t own) {
    SyncHeader h;
    h.code = code;
    h.edition = 1;
    h.verMain = 1;
    h.verSec = 70;
    h.heldCounter = held;
    h.ownCounter = own;
    const auto image = h.encode();
    return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

std::string codeOnly(std::int32_t code) { return syncAnswer(code, 0, 0).substr(0, 4); }

struct Case {
    const char* name;
    HostRecord peer;
    int step;
    std::size_t requestBytes;  // what the peer reads before answering
    std::string expectRequestPrefix;
    std::string answer;    // what the peer writes back
    bool peerSendsRecord;  // after the answer, the peer's 376-byte record
    // Expected: number of records published, their online flag and source,
    // and whether a fallback blocking probe was asked for.
    std::size_t published;
    std::uint8_t publishedOnline;
    std::uint8_t publishedSource;
    bool fallback;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AsyncProbe : public ::testing::TestWithParam<Case> {};

TEST_P(AsyncProbe, FollowsTheResultRules) {
    const Case& k = GetParam();
    std::string request;
    HostRecord peerOwn = storedPeer(1, 9, kSourceOwn);
    peerOwn.cHostName = "peer-new-name";
    test::ScriptedPeer peer([&](TcpSocket& s) {
        request.resize(k.requestBytes);
        int got = 0;
        while (got < static_cast<int>(k.requestBytes)) {
            const int n = s.read(request.data() + got, static_cast<int>(k.requestBytes) - got, 3);
            if (n <= 0)
                break;
            got += n;
        }
        request.resize(static_cast<std::size_t>(got));
        if (!k.answer.empty())
            s.write(k.answer.data(), static_cast<int>(k.answer.size()), 3);
        if (k.peerSendsRecord) {
            const auto image = encodeRecord(peerOwn);
            s.write(image.data(), static_cast<int>(image.size()), 3);
        }
        char rest[16];
        s.read(rest, sizeof rest, 1);  // until the prober closes
    });
    RecordingOwner owner(peer.port());
    ConnectionEngine engine;
    engine.init([](ConnectionContext& c, int code, EngineWorker* w) { onProbeEvent(c, code, w); }, 1);
    ASSERT_TRUE(engine.startWorkers());
    {
        ConnectionContext context(engine);
        ProbeState state;
        state.prepare(&owner, k.peer, "127.0.0.1", owner.own(), owner.own().bChangeCount, k.step);
        context.user = &state;
        ASSERT_TRUE(startAsyncProbe(context));
        ASSERT_TRUE(peer.finish(5000));
        ASSERT_TRUE(waitUntil([&] { return context.isIdle(false); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // an event after the recycle
        engine.stop();
    }
    EXPECT_EQ(request.substr(0, k.expectRequestPrefix.size()), k.expectRequestPrefix) << k.name;
    const auto published = owner.published();
    ASSERT_EQ(published.size(), k.published) << k.name;
    if (!published.empty()) {
        EXPECT_EQ(published[0].bOnlineFlag, k.publishedOnline) << k.name;
        EXPECT_EQ(published[0].nSource, k.publishedSource) << k.name;
        EXPECT_EQ(published[0].cHostIp, "127.0.0.1") << k.name;
        if (k.peerSendsRecord) {
            EXPECT_EQ(published[0].cHostName, "peer-new-name") << k.name;
        }
    }
    EXPECT_EQ(!owner.blocking().empty(), k.fallback) << k.name;
    if (k.fallback) {
        EXPECT_EQ(owner.blocking()[0].second, ProbeMode::kFallback);
    }
}

const std::string kCheckInSync = "S:7\nR:3\n\n";  // own counter 7, held 3 (base 79)

INSTANTIATE_TEST_SUITE_P(
    Cases, AsyncProbe,
    ::testing::Values(
        // Online peer of 1.70: counter check; "1" means in sync, nothing more.
        Case{"check in sync", storedPeer(1, 3, kSourceOwn), 0, 9, kCheckInSync, "1", false, 0, 0, 0, false},
        // An answer that is neither "1" nor "0": published as it stands, reached.
        Case{"check garbled", storedPeer(1, 3, kSourceContacted), 0, 9, kCheckInSync, "x", false, 1, 1,
             kSourceContacted | kSourceReached, false},
        // Stored offline peer, counters match both ways: online, reached.
        Case{"sync in sync", storedPeer(0, 3, kSourceFile), 0, 12, syncAnswer(11227, 3, 7).substr(0, 4),
             syncAnswer(11225, 7, 3), false, 1, 1, kSourceFile | kSourceReached, false},
        // Offline but reached once, counters matching: the offline pass's
        // in-sync answer brings it back online all the same.
        Case{"sync in sync, reached", storedPeer(0, 3, kSourceReached), 0, 12, "", syncAnswer(11225, 7, 3),
             false, 1, 1, kSourceReached, false},
        // The peer has a newer record: it comes over and is published.
        Case{"sync gets record", storedPeer(0, 3, kSourceFile), 0, 12, "", syncAnswer(11225, 7, 9), true, 1,
             1, kSourceOwn, false},
        // The peer takes our record and holds its own as we do: it is there,
        // online, whatever the stored flag said.
        Case{"sync sends ours only", storedPeer(0, 3, kSourceFile), 0, 12, "", syncAnswer(11225, 5, 3), false,
             1, 1, kSourceFile | kSourceReached, false},
        // The peer does not know the request: a blocking probe follows.
        Case{"sync answered 0", storedPeer(0, 3, kSourceFile), 0, 12, "", codeOnly(0), false, 0, 0, 0, true},
        // Unknown answer code: published offline.
        Case{"sync unknown code", storedPeer(0, 3, kSourceFile), 0, 12, "", codeOnly(4242), false, 1, 0,
             kSourceFile | kSourceReached, false},
        // Not ready yet: published without a change of state.
        Case{"sync not ready", storedPeer(0, 3, kSourceFile), 0, 12, "", codeOnly(11226), false, 1, 0,
             kSourceFile | kSourceReached, false},
        // A version below 1.70 speaks the sync even when online.
        Case{"old version", [] { auto r = storedPeer(1, 3, kSourceFile); r.bVerSec = 60; return r; }(), 0, 12,
             syncAnswer(11227, 3, 7).substr(0, 4), syncAnswer(11225, 7, 3), false, 1, 1,
             kSourceFile | kSourceReached, false},
        // Offline notice: "_:0" and NUL, nothing published.
        Case{"offline notice", storedPeer(1, 3, kSourceOwn), ProbeState::kOfflineStep, 4,
             std::string("_:0\0", 4), "", false, 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<Case>& i) {
        std::string n = i.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(AsyncProbeEvents, RefusedOnlineHostIsPublishedOfflineAndAnOfflineOneIsLeft) {
    // A port where nothing listens.
    TcpSocket placeholder;
    ASSERT_TRUE(placeholder.create());
    ASSERT_TRUE(placeholder.bind(0));
    const std::uint16_t port = placeholder.localPort();
    placeholder.close();

    for (const std::uint8_t online : {1, 0}) {
        RecordingOwner owner(port);
        ConnectionEngine engine;
        engine.init([](ConnectionContext& c, int code, EngineWorker* w) { onProbeEvent(c, code, w); }, 1);
        ASSERT_TRUE(engine.startWorkers());
        ConnectionContext context(engine);
        ProbeState state;
        state.prepare(&owner, storedPeer(online, 3, kSourceOwn), "127.0.0.1", owner.own(), 7);
        context.user = &state;
        ASSERT_TRUE(startAsyncProbe(context));
        if (online) {
            ASSERT_TRUE(waitUntil([&] { return !owner.published().empty(); }));
            EXPECT_EQ(owner.published()[0].bOnlineFlag, 0);
        } else {
            ASSERT_TRUE(waitUntil([&] { return context.isIdle(false); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(owner.published().empty());
        }
        engine.stop();
    }
}

TEST(AsyncProbeEvents, AClosedConnectionGivesALiveHostOneMoreTryBeforeOffline) {
    // A peer that accepts and closes at once, as one in a surge may: the
    // online host is not published offline, it gets the alive probe.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::thread closer([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c >= 0)
            ::close(c);
    });
    RecordingOwner owner(ntohs(address.sin_port));
    ConnectionEngine engine;
    engine.init([](ConnectionContext& c, int code, EngineWorker* w) { onProbeEvent(c, code, w); }, 1);
    ASSERT_TRUE(engine.startWorkers());
    {
        ConnectionContext context(engine);
        ProbeState state;
        state.prepare(&owner, storedPeer(1, 3, kSourceOwn), "127.0.0.1", owner.own(), 7);
        context.user = &state;
        ASSERT_TRUE(startAsyncProbe(context));
        ASSERT_TRUE(waitUntil([&] { return !owner.blocking().empty(); }));
        ASSERT_TRUE(waitUntil([&] { return context.isIdle(false); }));
        engine.stop();
    }
    closer.join();
    ::close(listener);
    EXPECT_TRUE(owner.published().empty());
    ASSERT_EQ(owner.blocking().size(), 1u);
    EXPECT_EQ(owner.blocking()[0], std::make_pair(std::string("127.0.0.1"), ProbeMode::kAliveCheck));
}

}  // namespace
}  // namespace velumo
