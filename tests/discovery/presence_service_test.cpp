// The presence service over loopback. Senders connect from 127.0.0.2 and
// 127.0.0.3: the address 127.0.0.1 always names the own host.
#include "presence_fixture.h"

#include "discovery/presence_messages.h"

#include <chrono>

namespace velumo {
namespace {

using namespace std::string_literals;
using test::int32Bytes;
using test::recordBytes;
using test::Received;
using Clock = std::chrono::steady_clock;

constexpr const char* kKnown = "127.0.0.2";     // stored in every test below
constexpr const char* kStranger = "127.0.0.3";  // never stored

const std::string kAlive = "_:1\0"s;
const std::string kGone = "_:0\0"s;

class PresenceServiceTest : public test::PresenceFixture {
protected:
    void SetUp() override {
        PresenceFixture::SetUp();
        known = store("M_PEER", kKnown, 7);
    }

    std::string syncRequest(std::uint8_t held, std::uint8_t ownCounter) const {
        // Only the version and the counter go into the header.
        const HostRecord sender =
            test::makeHost("", "", "", {.changeCount = ownCounter, .version = test::kThisVersion});
        const auto image = SyncHeader::of(sender, presence::kSyncRequest, held).encode();
        return std::string(image.begin(), image.end());
    }

    std::string ownInfo() const { return buildInfoMessage(own()); }

    HostItem known;
};

TEST_F(PresenceServiceTest, AliveProbeIsAnsweredWith70UnlessNothingIsAnswered) {
    for (const int flag : {1, 0, 2}) {
        isAnswer = flag;
        for (const char* from : {kKnown, kStranger}) {
            const Received r = exchange(from, kAlive);
            EXPECT_EQ(r.bytes, int32Bytes(70)) << "isAnswer " << flag << " from " << from;
            EXPECT_TRUE(r.closed);
        }
    }
    EXPECT_EQ(aliveProbe(context(), "127.0.0.1"), 70);

    isAnswer = -1;
    const std::vector<std::string> messages = {
        kAlive,
        "G:M_NEW\nN:bob\nS:1\nT:1\n\n",
        "S:7\nR:" + toBase79(ownCounter()) + "\n\n",
        syncRequest(0, 9),
        int32Bytes(presence::kSwapRequest),
    };
    for (const std::string& m : messages) {
        const Received r = exchange(kKnown, m);
        EXPECT_EQ(r.bytes, "") << m;
        EXPECT_TRUE(r.closed) << m;
    }
    expectNothingMorePublished(0);
    EXPECT_EQ(fileService.connections.load(), 0) << "claimed even when not answered";
}

TEST_F(PresenceServiceTest, OfflineNoticeMarksOnlyAKnownSenderOffline) {
    EXPECT_EQ(exchange(kStranger, kGone).bytes, "");
    expectNothingMorePublished(0);

    const Received r = exchange(kKnown, kGone);
    EXPECT_EQ(r.bytes, "");
    EXPECT_TRUE(r.closed);
    const auto records = published.waitFor(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cGuid, "M_PEER");
    EXPECT_EQ(records[0].cHostIp, kKnown);
    EXPECT_EQ(records[0].bOnlineFlag, 0);
    EXPECT_EQ(records[0].nSource, kSourceFile) << "no reachability test";
    EXPECT_EQ(published.trailers()[0], kUserRecordTrailer);
    expectNothingMorePublished(1);
}

TEST_F(PresenceServiceTest, MessageBeginningWithOIsClaimedAndClosed) {
    const Received r = exchange(kKnown, "O:1\nG:M_NEW\nN:bob\nS:1\nT:1\n\n");
    EXPECT_EQ(r.bytes, "");
    EXPECT_TRUE(r.closed);
    expectNothingMorePublished(0);
    EXPECT_EQ(fileService.connections.load(), 0);
}

TEST_F(PresenceServiceTest, InfoMessageIsAnsweredWithTheOwnAndPublishesTheSenders) {
    // Three keys are no info message (and no counter check either).
    const Received few = exchange(kStranger, "G:M_NEW\nN:bob\nS:1\n\n");
    EXPECT_EQ(few.bytes, "");
    EXPECT_TRUE(few.closed);
    expectNothingMorePublished(0);

    const Received r = exchange(kStranger, "G:M_NEW__E_9\nN:bob\nS:5\nV:1.70\nIPS:10.0.0.8;\n\n");
    EXPECT_EQ(r.bytes, ownInfo());
    EXPECT_TRUE(r.closed);
    const auto records = published.waitFor(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cGuid, "M_NEW");
    EXPECT_EQ(records[0].eGuid, "E_9");
    EXPECT_EQ(records[0].cHostName, "bob");
    EXPECT_EQ(records[0].cAddrList, "10.0.0.8;");
    EXPECT_EQ(records[0].cHostIp, kStranger) << "where it came from";
    EXPECT_EQ(records[0].bChangeCount, 5);
    EXPECT_EQ(records[0].bOnlineFlag, 1);
    EXPECT_EQ(records[0].nSource, kSourceContacted) << "an unknown sender gets no reachability test";
    expectNothingMorePublished(1);
}

TEST_F(PresenceServiceTest, KnownSenderOfAnInfoMessageIsProbedBack) {
    const Received r = exchange(kKnown, "G:M_PEER\nN:peer-renamed\nS:8\nT:1\n\n");
    EXPECT_EQ(r.bytes, ownInfo());
    const auto records = published.waitFor(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cHostName, "peer-renamed");
    EXPECT_EQ(records[0].nSource, kSourceFile | kSourceContacted | kSourceReached)
        << "the alive probe back to " << kKnown << " is answered by this very service";
    const HostItem after = *table.copyByKey("M_PEER");
    EXPECT_NE(after.dwLastSeen.load(), 0u) << "last-seen time set before the probe";
}

TEST_F(PresenceServiceTest, AnswersOnlyKnownHostsWhenTheAnswerFlagIs0) {
    isAnswer = 0;
    const std::string aboutStranger = "G:M_NEW\nN:bob\nS:1\nT:1\n\n";
    EXPECT_EQ(exchange(kStranger, aboutStranger).bytes, "");
    expectNothingMorePublished(0);

    // A stranger that names a stored identity is answered.
    store("M_ELSEWHERE", "10.1.2.3", 1);
    EXPECT_EQ(exchange(kStranger, "G:M_ELSEWHERE\nN:moved\nS:1\nT:1\n\n").bytes, ownInfo());
    // A known sender is answered whatever it says.
    EXPECT_EQ(exchange(kKnown, aboutStranger).bytes, ownInfo());
    EXPECT_EQ(published.waitFor(2).size(), 2u);

    isAnswer = 1;
    EXPECT_EQ(exchange(kStranger, aboutStranger).bytes, ownInfo());
}

TEST_F(PresenceServiceTest, CounterCheckSaysWhetherBothCountersAreCurrent) {
    const std::string own = toBase79(ownCounter());
    const std::string ownPlus1 = toBase79(ownCounter() + 1u);
    struct Case {
        const char* from;
        std::string s;  // the sender's own counter
        std::string r;  // what the sender holds of us
        std::string answer;
    };
    const std::vector<Case> cases = {
        {kKnown, "7", own, "1"},
        {kKnown, "7", ownPlus1, "0"},
        {kKnown, "6", own, "0"},
        {kStranger, "0", own, "1"},  // compared against 0
        {kStranger, "7", own, "0"},
    };
    for (const Case& c : cases) {
        const Received r = exchange(c.from, "S:" + c.s + "\nR:" + c.r + "\n\n");
        EXPECT_EQ(r.bytes, c.answer) << c.from << " S:" << c.s << " R:" << c.r;
        EXPECT_TRUE(r.closed);
    }
    // The known sender had not contacted us before: its stored record is
    // published once per check, as seen and online.
    const auto records = published.waitFor(3);
    ASSERT_EQ(records.size(), 3u);
    for (const HostRecord& rec : records) {
        EXPECT_EQ(rec.cGuid, "M_PEER");
        EXPECT_EQ(rec.cHostIp, kKnown);
        EXPECT_EQ(rec.bOnlineFlag, 1);
        EXPECT_EQ(rec.nSource, kSourceFile | kSourceContacted | kSourceReached);
    }
}

TEST_F(PresenceServiceTest, TextMessageArrivingInPiecesIsJoined) {
    const std::string own = toBase79(ownCounter());
    test::SourcedClient c(kKnown, static_cast<uint16_t>(port.load()));
    ASSERT_TRUE(c.send("S:7\nR:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(c.send(own + "\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(c.send("\n"));
    const auto start = Clock::now();
    EXPECT_EQ(test::readUntilClosed(c.fd(), 3000).bytes, "1");
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(700)) << "answered once the message ended";
}

TEST_F(PresenceServiceTest, TextMessageThatNeverEndsIsTakenAfterOneSecondOfSilence) {
    const std::string own = toBase79(ownCounter());
    test::SourcedClient c(kKnown, static_cast<uint16_t>(port.load()));
    // A repeated key keeps its last value.
    ASSERT_TRUE(c.send("S:3\nR:0\nS:7\nR:" + own + "\n"));
    const auto start = Clock::now();
    const Received r = test::readUntilClosed(c.fd(), 3000);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(r.bytes, "1");
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(2500));
}

TEST_F(PresenceServiceTest, CounterSyncWithBothCountersCurrentMovesTwelveBytesEachWay) {
    // The stored host online: its copy goes out, marked contacted. Held
    // offline: the caller may be another machine at its old address whose
    // counter matches; its stale copy would undo the newcomer's record, so
    // nothing is published and the discovery is asked to probe the address.
    struct Case {
        const char* what;
        std::uint8_t storedOnline;
        bool copyPublished;
    };
    std::vector<std::string> contacted;
    std::mutex contactedMutex;
    service->setContactedBy([&](const std::string& address) {
        std::lock_guard lock(contactedMutex);
        contacted.push_back(address);
    });
    for (const Case& c : {Case{"online", 1, true}, Case{"offline", 0, false}}) {
        SCOPED_TRACE(c.what);
        known = store("M_PEER", kKnown, 7, kSourceFile, c.storedOnline);
        const std::size_t before = published.now().size();
        const int probesBefore = fileService.probes.load();

        const auto start = Clock::now();
        const Received r = exchange(kKnown, syncRequest(ownCounter(), 7));
        SyncHeader::Image answer{};
        ASSERT_EQ(r.bytes.size(), answer.size());
        std::copy(r.bytes.begin(), r.bytes.end(), answer.begin());
        const SyncHeader h = SyncHeader::decode(answer);
        EXPECT_EQ(h.code, presence::kAccepted);
        EXPECT_EQ(h.edition, own().bVerType);
        EXPECT_EQ(h.verMain, 1);
        EXPECT_EQ(h.verSec, 70);
        EXPECT_EQ(h.heldCounter, 7);
        EXPECT_EQ(h.ownCounter, ownCounter());
        EXPECT_TRUE(r.closed) << "nothing more: the service closed";
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << "it waited for no record";

        if (c.copyPublished) {
            // Not contacted before: the stored copy goes out, probed by the file service.
            const auto records = published.waitFor(before + 1);
            ASSERT_EQ(records.size(), before + 1);
            EXPECT_EQ(records.back().cHostName, known.cHostName);
            EXPECT_EQ(records.back().nSource, kSourceFile | kSourceContacted | kSourceReached);
            EXPECT_EQ(fileService.probes.load(), probesBefore + 1);
        } else {
            expectNothingMorePublished(before);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(contactedMutex);
        EXPECT_EQ(contacted, c.copyPublished ? std::vector<std::string>{} : std::vector<std::string>{kKnown});
        contacted.clear();
    }
}

TEST_F(PresenceServiceTest, CounterSyncWithBothStaleTakesTheSendersRecordFirst) {
    test::SourcedClient c(kKnown, static_cast<uint16_t>(port.load()));
    ASSERT_TRUE(c.send(syncRequest(static_cast<std::uint8_t>(ownCounter() + 1), 9)));
    const Received header = test::readUntilClosed(c.fd(), 400);
    EXPECT_EQ(header.bytes.size(), presence::kSyncHeaderSize) << "and then the service waits for our record";
    ASSERT_FALSE(header.closed);

    // The record claims an address other than the one it comes from.
    const HostRecord mine = test::makeHost(
        "M_PEER", "peer-new", "10.99.99.99",
        {.source = 0, .changeCount = 9, .workGroup = "group", .version = test::kThisVersion});
    ASSERT_TRUE(c.send(recordBytes(mine)));
    const Received rest = test::readUntilClosed(c.fd(), 3000);
    EXPECT_EQ(rest.bytes, recordBytes(own()));
    EXPECT_TRUE(rest.closed);

    const auto records = published.waitFor(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cHostName, "peer-new");
    EXPECT_EQ(records[0].cHostIp, kKnown) << "published where it came from";
    EXPECT_EQ(records[0].bChangeCount, 9);
    EXPECT_EQ(records[0].nSource, kSourceFile | kSourceContacted | kSourceReached);
}

TEST_F(PresenceServiceTest, CounterSyncFromAStrangerInSyncShowsTheSpecialSignal) {
    const Received r = exchange(kStranger, syncRequest(ownCounter(), 0));
    EXPECT_EQ(r.bytes.size(), presence::kSyncHeaderSize);
    EXPECT_TRUE(r.closed);
    expectNothingMorePublished(0);
    std::lock_guard lock(boxMutex);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, kSpecialSignalText);
    EXPECT_EQ(boxes[0].second, "");
}

TEST_F(PresenceServiceTest, StrangersRecordIsTakenWithAnswerFlag0OnlyUnderAStoredIdentity) {
    isAnswer = 0;
    auto sendRecord = [&](const std::string& guid) {
        const HostRecord r =
            test::makeHost(guid, "someone", "", {.online = 0, .source = 0, .changeCount = 4, .version = {0, 1, 70}});
        const Received got = exchange(kStranger, syncRequest(ownCounter(), 4) + recordBytes(r));
        EXPECT_EQ(got.bytes.size(), presence::kSyncHeaderSize) << guid;
    };
    sendRecord("M_NOBODY");
    expectNothingMorePublished(0);
    sendRecord("M_PEER");
    const auto records = published.waitFor(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cHostIp, kStranger);
}

TEST_F(PresenceServiceTest, RecordSwapMarksRecordsBefore141Online) {
    struct Case {
        std::uint8_t verMain;
        std::uint8_t verSec;
        std::uint8_t online;
    };
    const std::vector<Case> cases = {{1, 40, 1}, {1, 41, 0}, {1, 70, 0}, {0, 90, 0}, {2, 10, 0}};
    std::size_t n = 0;
    for (const Case& c : cases) {
        const HostRecord r = test::makeHost("M_SWAP" + std::to_string(n), "old", "",
                                            {.online = 0, .source = 0, .version = {0, c.verMain, c.verSec}});
        const Received got = exchange(kStranger, int32Bytes(presence::kSwapRequest) + recordBytes(r));
        EXPECT_EQ(got.bytes, int32Bytes(presence::kAccepted) + recordBytes(own()));
        const auto records = published.waitFor(++n);
        ASSERT_EQ(records.size(), n);
        EXPECT_EQ(records.back().bOnlineFlag, c.online) << int(c.verMain) << "." << int(c.verSec);
        EXPECT_EQ(records.back().nSource, kSourceContacted | kSourceReached);
    }

    // A record without identity is not published.
    HostRecord nobody;
    nobody.cHostName = "nobody";
    exchange(kStranger, int32Bytes(presence::kSwapRequest) + recordBytes(nobody));
    expectNothingMorePublished(n);
}

TEST_F(PresenceServiceTest, BinaryCodeSplitAcrossSegmentsIsRead) {
    test::SourcedClient c(kStranger, static_cast<uint16_t>(port.load()));
    const std::string code = int32Bytes(presence::kSwapRequest);
    ASSERT_TRUE(c.send(code.substr(0, 2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(c.send(code.substr(2)));
    const Received got = test::readUntilClosed(c.fd(), 1000);
    EXPECT_EQ(got.bytes, int32Bytes(presence::kAccepted) + recordBytes(own()));
}

TEST(PresenceServiceWithoutHostList, AnswersThatTheOwnRecordIsNotReady) {
    HostTable empty;
    std::atomic<std::int32_t> isAnswer{1};
    std::atomic<std::int32_t> port{0};
    PresenceHandler<TcpSocket> service(PresenceContext{&empty, &isAnswer, &port, "", "unused"});
    TcpListener<TcpSocket> listener;
    listener.setPort(0);
    ASSERT_TRUE(listener.listen());
    ASSERT_TRUE(listener.registerService(&service));
    port = listener.boundPort();
    std::thread run([&] { listener.run(); });
    for (const std::string& request : {int32Bytes(presence::kSwapRequest), int32Bytes(presence::kSyncRequest)}) {
        test::SourcedClient c(kStranger, static_cast<uint16_t>(port.load()));
        ASSERT_TRUE(c.send(request));
        const Received got = test::readUntilClosed(c.fd(), 3000);
        EXPECT_EQ(got.bytes, int32Bytes(presence::kNotReady));
        EXPECT_TRUE(got.closed);
    }
    listener.stop();
    run.join();
}

}  // namespace
}  // namespace velumo
