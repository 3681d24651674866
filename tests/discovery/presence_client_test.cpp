// The blocking client exchanges, against the presence service itself and
// against scripted peers that play the other side byte for byte.
#include "presence_fixture.h"

#include "discovery/presence_messages.h"
#include "support/loopback_pair.h"

#include <chrono>

namespace velumo {
namespace {

using namespace std::string_literals;
using test::int32Bytes;
using test::recordBytes;
using test::ScriptedPeer;

// Reads exactly `n` bytes (5 s for the first); what arrived.
std::string take(TcpSocket& s, int n) {
    std::string b(static_cast<size_t>(n), '\0');
    b.resize(static_cast<size_t>(s.read(b.data(), n, 5)));
    return b;
}

void put(TcpSocket& s, const std::string& bytes) { s.write(bytes.data(), static_cast<int>(bytes.size()), 5); }

// What a peer received until the client closed.
std::string drain(TcpSocket& s) {
    std::string all;
    char buf[1024];
    while (const int n = s.readAvailable(buf, sizeof buf, 3))
        all.append(buf, static_cast<size_t>(n));
    return all;
}

// One text message as the client sends it.
std::string drainUntilEnd(TcpSocket& s) {
    std::string all;
    char buf[2048];
    while (!endsTextMessage(all)) {
        const int n = s.readAvailable(buf, sizeof buf, 3);
        if (n <= 0)
            break;
        all.append(buf, static_cast<size_t>(n));
    }
    return all;
}

class PresenceClientTest : public test::PresenceFixture {
protected:
    // A context whose service port is the scripted peer's.
    PresenceContext contextFor(const ScriptedPeer& peer) {
        // The context holds a pointer to the port, so the value must live in a member that
        // outlasts this call. A later call redirects contexts made earlier too: use one scripted
        // peer at a time.
        peerPort = peer.port();
        PresenceContext c = context();
        c.port = &peerPort;
        return c;
    }

    HostRecord peerRecord() const {
        return test::makeHost("M_OTHER", "other", "10.7.7.7",
                              {.online = 0, .source = 0, .changeCount = 33, .version = {0, 1, 70}});
    }

    // `held` is the counter the peer claims to have for this host, `ownCounter` the peer's own.
    // The client compares the first with its own counter and the second with the one stored for
    // the peer; the latter travels in the record given to SyncHeader::of.
    std::string answerHeader(std::int32_t code, std::uint8_t held, std::uint8_t ownCounter) const {
        HostRecord r = peerRecord();
        r.bChangeCount = ownCounter;
        const auto image = SyncHeader::of(r, code, held).encode();
        return std::string(image.begin(), image.end());
    }

    std::atomic<std::int32_t> peerPort{0};
    StopSignal stopped;  // stopped from the start
    PresenceClientTest() { stopped.stop(); }
};

TEST_F(PresenceClientTest, AliveProbeFailsAsZero) {
    std::atomic<std::int32_t> closed{test::closedLoopbackPort()};
    PresenceContext c = context();
    c.port = &closed;
    EXPECT_EQ(aliveProbe(c, "127.0.0.1"), 0);
    EXPECT_EQ(aliveProbe(context(), "127.0.0.1", &stopped), 0) << "stopped";

    ScriptedPeer silent([](TcpSocket& s) { EXPECT_EQ(take(s, 4), "_:1\0"s); });
    EXPECT_EQ(aliveProbe(contextFor(silent), "127.0.0.1"), 0) << "the peer closed without an answer";
}

TEST_F(PresenceClientTest, AnExchangeThatNamesThisHostPublishesNothing) {
    // Talking to our own service: both sides see a record with our cGuid,
    // and neither may take it (the own entry is this machine's alone).
    EXPECT_EQ(infoExchange(context(), "127.0.0.1"), info_result::kDone);
    EXPECT_TRUE(published.waitFor(1, 1500).empty());
    HostRecord named = own();
    named.cHostName = "IMPOSTOR";
    named.cHostIp = "10.0.0.5";
    named.bOnlineFlag = 1;
    EXPECT_FALSE(publishNotice(context(), named, nullptr, nullptr));
    EXPECT_FALSE(publishExchanged(context(), named, 0, nullptr, "10.0.0.5", nullptr));
    const HostRecord byCompanion =
        test::makeHost("M_SOMEONE", "IMPOSTOR", "", {.online = 0, .source = 0, .eGuid = own().eGuid});
    ASSERT_FALSE(byCompanion.eGuid.empty());
    EXPECT_FALSE(publishNotice(context(), byCompanion, nullptr, nullptr));
    EXPECT_TRUE(published.waitFor(1, 300).empty());
}

TEST_F(PresenceClientTest, InfoExchangeResults) {
    struct Case {
        std::string answer;
        int result;
    };
    const std::vector<Case> cases = {
        {"hello there\n\n", info_result::kFailed},  // not a presence message
        {"G:\nN:nobody\n\n", info_result::kNoIdentity},
        {"G", info_result::kFailed},                                       // fewer than 2 bytes
        {"G:M_OTHER\nN:" + std::string(1100, 'x'), info_result::kFailed},  // fills the buffer
        {"G:M_OTHER\nN:other\nS:1", info_result::kDone},                   // taken after the silence
    };
    for (const Case& c : cases) {
        std::string sent;
        ScriptedPeer peer([&](TcpSocket& s) {
            sent = drainUntilEnd(s);
            put(s, c.answer);
        });
        EXPECT_EQ(infoExchange(contextFor(peer), "127.0.0.1"), c.result) << c.answer.substr(0, 30);
        ASSERT_TRUE(peer.finish());
        EXPECT_EQ(sent, buildInfoMessage(own()));
    }
    const auto records = published.waitFor(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cGuid, "M_OTHER");
    EXPECT_EQ(records[0].cHostIp, "127.0.0.1");

    std::atomic<std::int32_t> closed{test::closedLoopbackPort()};
    PresenceContext refused = context();
    refused.port = &closed;
    EXPECT_EQ(infoExchange(refused, "127.0.0.1"), info_result::kNoConnection);
    EXPECT_EQ(infoExchange(context(), "127.0.0.1", &stopped), info_result::kNoConnection);
}

TEST_F(PresenceClientTest, CounterSyncWithBothCountersCurrentMovesTwelveBytesEachWay) {
    const std::uint8_t mine = ownCounter();
    const std::uint8_t storedForPeer = table.storedCounter("127.0.0.1");
    std::string received;
    ScriptedPeer peer([&](TcpSocket& s) {
        received = take(s, 12);
        put(s, answerHeader(presence::kAccepted, mine, storedForPeer));
        received += drain(s);
    });
    HostRecord buffer = own();
    EXPECT_EQ(counterSync(contextFor(peer), buffer, kPlainConnect, "127.0.0.1"), sync_result::kInSync);
    ASSERT_TRUE(peer.finish());
    HostRecord sender = own();
    const auto request = SyncHeader::of(sender, presence::kSyncRequest, storedForPeer).encode();
    EXPECT_EQ(received, std::string(request.begin(), request.end())) << "12 bytes and nothing more";
    EXPECT_EQ(buffer, static_cast<HostRecord>(own()));
}

TEST_F(PresenceClientTest, CounterSyncWithBothStaleSendsOurRecordFirst) {
    const std::uint8_t mine = ownCounter();
    const std::uint8_t storedForPeer = table.storedCounter("127.0.0.1");
    std::string received;
    bool ourRecordCameFirst = false;
    ScriptedPeer peer([&](TcpSocket& s) {
        received = take(s, 12);
        put(s, answerHeader(presence::kAccepted, static_cast<std::uint8_t>(mine + 1),
                            static_cast<std::uint8_t>(storedForPeer + 1)));
        const std::string theirs = take(s, static_cast<int>(kHostRecordSize));
        ourRecordCameFirst = theirs.size() == kHostRecordSize;
        received += theirs;
        put(s, recordBytes(peerRecord()));
        received += drain(s);
    });
    HostRecord buffer = own();
    buffer.cHostIp = "127.0.0.1";
    const std::string ourRecord = recordBytes(buffer);
    EXPECT_EQ(counterSync(contextFor(peer), buffer, 5, "127.0.0.1"), sync_result::kReceived);
    ASSERT_TRUE(peer.finish());
    EXPECT_TRUE(ourRecordCameFirst);
    EXPECT_EQ(received.size(), 12 + kHostRecordSize);
    EXPECT_EQ(received.substr(12), ourRecord);
    EXPECT_EQ(buffer, peerRecord());
}

TEST_F(PresenceClientTest, CounterSyncAnswersOtherThanAccepted) {
    struct Case {
        std::string answer;
        int result;
    };
    const std::vector<Case> cases = {
        {int32Bytes(presence::kNotReady), sync_result::kNotReady},
        {int32Bytes(0), sync_result::kUnknown},
        {int32Bytes(12345), sync_result::kFailed},
        {"", sync_result::kBroken},                                            // closed after the request
        {int32Bytes(presence::kAccepted) + "\x01\x01", sync_result::kBroken},  // header cut short
    };
    for (const Case& c : cases) {
        ScriptedPeer peer([&](TcpSocket& s) {
            take(s, 12);
            put(s, c.answer);
        });
        HostRecord buffer = own();
        EXPECT_EQ(counterSync(contextFor(peer), buffer, kPlainConnect, "127.0.0.1"), c.result)
            << c.answer.size();
        ASSERT_TRUE(peer.finish());
        EXPECT_EQ(buffer.bOnlineFlag, own().bOnlineFlag);
    }

    std::atomic<std::int32_t> closed{test::closedLoopbackPort()};
    PresenceContext refused = context();
    refused.port = &closed;
    HostRecord buffer = own();
    ASSERT_EQ(buffer.bOnlineFlag, 1);
    EXPECT_EQ(counterSync(refused, buffer, 2, "127.0.0.1"), sync_result::kFailed);
    EXPECT_EQ(buffer.bOnlineFlag, 0) << "a peer that cannot be reached is offline";
}

TEST_F(PresenceClientTest, CounterSyncAgainstTheServiceIsInSyncWithItself) {
    HostRecord buffer = own();
    EXPECT_EQ(counterSync(context(), buffer, kPlainConnect, "127.0.0.1"), sync_result::kInSync);
    EXPECT_EQ(buffer, static_cast<HostRecord>(own()));
    // The service sees the own host at 127.0.0.1; whatever it publishes is that.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The service may publish nothing at all, so the loop sets no count and only restricts what a
    // record may contain.
    for (const HostRecord& r : published.now()) {
        EXPECT_EQ(r.cGuid, own().cGuid);
        EXPECT_EQ(r.cHostIp, "127.0.0.1");
    }
}

TEST_F(PresenceClientTest, RecordSwap) {
    // With the service: it sends the own record and publishes ours.
    HostRecord buffer = peerRecord();
    EXPECT_TRUE(recordSwap(context(), buffer, kPlainConnect, "127.0.0.1"));
    EXPECT_EQ(buffer, static_cast<HostRecord>(own()));
    const auto records = published.waitFor(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cGuid, "M_OTHER");
    EXPECT_EQ(records[0].cHostIp, "127.0.0.1");

    // A peer that does not know the request.
    std::string sent;
    ScriptedPeer unknown([&](TcpSocket& s) {
        sent = take(s, 4);
        put(s, int32Bytes(0));
    });
    HostRecord mine = peerRecord();
    EXPECT_FALSE(recordSwap(contextFor(unknown), mine, 3, "127.0.0.1"));
    ASSERT_TRUE(unknown.finish());
    EXPECT_EQ(sent, int32Bytes(presence::kSwapRequest));
    EXPECT_EQ(mine, peerRecord());
}

TEST_F(PresenceClientTest, ServiceProbeWantsTheProbeAnswer) {
    for (const auto& [answer, alive] : std::vector<std::pair<std::int32_t, bool>>{{11211, true}, {0, false}, {11212, false}}) {
        std::string sent;
        ScriptedPeer peer([&, answer = answer](TcpSocket& s) {
            sent = take(s, 4);
            put(s, int32Bytes(answer));
        });
        EXPECT_EQ(serviceProbe(contextFor(peer), "127.0.0.1"), alive) << answer;
        ASSERT_TRUE(peer.finish());
        EXPECT_EQ(sent, int32Bytes(11212));
    }
}

}  // namespace
}  // namespace velumo
