// Hostile presence messages through the real service: texts longer than the
// buffer, values longer than their fields, numbers that wrap, bytes no
// encoding has, and binary exchanges that stop halfway. The service answers
// what it can, publishes only what it read in full, and ends every
// connection promptly.
#include "presence_fixture.h"

#include "discovery/presence_messages.h"

#include <sys/socket.h>

#include <chrono>
#include <string>

namespace velumo {
namespace {

using namespace std::string_literals;
using test::int32Bytes;
using test::Received;
using Clock = std::chrono::steady_clock;

constexpr const char* kStranger = "127.0.0.3";  // never stored

class HostilePresence : public test::PresenceFixture {
protected:
    // Sends `bytes`, ends the sending side when told, and reads until the
    // service closes.
    Received send(const std::string& bytes, bool thenShutDown, int silenceMs = 3000) {
        test::SourcedClient c(kStranger, static_cast<uint16_t>(port.load()));
        EXPECT_TRUE(c.connected());
        EXPECT_TRUE(c.send(bytes));
        if (thenShutDown)
            ::shutdown(c.fd(), SHUT_WR);
        return test::readUntilClosed(c.fd(), silenceMs);
    }
};

TEST_F(HostilePresence, InfoMessagesWithOverlongAndOddValues) {
    const std::string head = "G:M_FILL\nS:1\nT:1\nW:grp\nN:";
    struct Case {
        const char* what;
        std::string message;
        bool answerArrives;  // false: unread bytes may reset the connection first
        std::string cGuid;
        std::string cHostName;
        std::string cWorkGroup;
        int verMain, verSec, counter;
    };
    const Case cases[] = {
        // Taken as soon as the buffer is full: no wait for silence.
        {"fills the buffer without its end", head + std::string(presence::kMessageMax - head.size(), 'n'), true,
         "M_FILL", std::string(29, 'n'), "grp", 0, 0, 1},
        {"more than the buffer holds", "G:M_MORE\nS:1\nT:1\nW:grp\nN:" + std::string(3000, 'n') + "\n\n", false,
         "M_MORE", std::string(29, 'n'), "grp", 0, 0, 1},
        // Leading zeros make a long digit string that still means 255;
        // digits below '0' and negative versions wrap in their bytes.
        {"numbers that wrap", "G:M_NUM\nS:" + std::string(300, '0') + "3B\nT:!!!\nV:-1.-70\nN:n\n\n", true, "M_NUM",
         "n", "", 255, 186, 255},
        // Carried as text; the user list shows it as such.
        {"markup and control characters", "G:M_MARK\nN:<b>x</b>&amp;\x01\t\r\nW:<script>\nS:1\nT:1\n\n", true,
         "M_MARK", "<b>x</b>&amp;\x01\t", "<script>", 0, 0, 1},
        {"bytes that are no GB18030", "G:M_BAD\nN:\xFF\x80"
                                      "abc\nS:1\nT:1\nW:\xFE\n\n",
         true, "M_BAD", "??abc", "?", 0,
         0, 1},
    };
    std::size_t published = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = Clock::now();
        const Received r = send(c.message, false);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900)) << "no wait for silence";
        if (c.answerArrives) {
            EXPECT_EQ(r.bytes, buildInfoMessage(own()));
            EXPECT_TRUE(r.closed);
        }
        const auto records = this->published.waitFor(++published);
        ASSERT_EQ(records.size(), published);
        const HostRecord& got = records.back();
        EXPECT_EQ(got.cGuid, c.cGuid);
        EXPECT_EQ(got.cHostName, c.cHostName);
        EXPECT_EQ(got.cWorkGroup, c.cWorkGroup);
        EXPECT_EQ(got.cHostIp, kStranger);
        EXPECT_EQ(got.bVerMain, c.verMain);
        EXPECT_EQ(got.bVerSec, c.verSec);
        EXPECT_EQ(got.bChangeCount, c.counter);
    }
    expectNothingMorePublished(published);
}

TEST_F(HostilePresence, CounterChecksWithOverlongDigits) {
    const std::string own = toBase79(ownCounter());
    // A stranger's counter is compared against 0.
    EXPECT_EQ(send("R:" + std::string(500, '0') + own + "\nS:" + std::string(400, '0') + "\n\n", false).bytes, "1");
    EXPECT_EQ(send("S:" + std::string(600, '~') + "\nR:" + std::string(400, '~') + "\n\n", false).bytes, "0");
    EXPECT_EQ(send("S:" + std::string(100, '\x01') + "\nR:" + std::string(100, '\xFF') + "\n\n", false).bytes, "0");
    expectNothingMorePublished(0);
}

// Binary exchanges whose sender stops halfway and closes: nothing half-read
// is published, and the service ends at once instead of waiting out its
// time-outs.
TEST_F(HostilePresence, BinaryExchangesCutShort) {
    // Its counter differs from what the service holds for a stranger.
    const HostRecord sender = test::makeHost("", "", "", {.changeCount = 9, .version = test::kThisVersion});
    const auto header = SyncHeader::of(sender, presence::kSyncRequest, ownCounter()).encode();
    const std::string syncRequest(header.begin(), header.end());
    const std::string recordBytes = test::recordBytes(test::makeHost("M_HALF", "half", "", {.online = 0, .source = 0}));
    const std::string ownBytes = test::recordBytes(own());
    SyncHeader::Image answerHeader = SyncHeader::of(own(), presence::kAccepted, 0).encode();
    const std::string accepted(answerHeader.begin(), answerHeader.end());

    struct Case {
        const char* what;
        std::string bytes;
        std::string answer;
    };
    const Case cases[] = {
        {"sync header cut short", syncRequest.substr(0, 7), ""},
        {"sync record cut short", syncRequest + recordBytes.substr(0, 100), accepted},
        {"sync record missing", syncRequest, accepted},
        {"swap record cut short", int32Bytes(presence::kSwapRequest) + recordBytes.substr(0, 375),
         int32Bytes(presence::kAccepted) + ownBytes},
        {"swap code cut short", int32Bytes(presence::kSwapRequest).substr(0, 2), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = Clock::now();
        const Received r = send(c.bytes, true);
        EXPECT_EQ(r.bytes, c.answer);
        EXPECT_TRUE(r.closed);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    }
    expectNothingMorePublished(0);
    std::lock_guard lock(boxMutex);
    EXPECT_TRUE(boxes.empty());
}

// A record whose every text fills its field without a NUL: each text is cut
// to its field, and the record travels on.
TEST_F(HostilePresence, RecordWithoutTerminators) {
    const std::string image(kHostRecordSize, 'A');
    const Received r = send(int32Bytes(presence::kSwapRequest) + image, false);
    EXPECT_EQ(r.bytes, int32Bytes(presence::kAccepted) + test::recordBytes(own()));
    const auto records = published.waitFor(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].cGuid, std::string(16, 'A'));
    EXPECT_EQ(records[0].eGuid, std::string(19, 'A'));
    EXPECT_EQ(records[0].cHostName, std::string(29, 'A'));
    EXPECT_EQ(records[0].cWorkGroup, std::string(63, 'A'));
    EXPECT_EQ(records[0].cHostIp, kStranger);
    expectNothingMorePublished(1);
}

}  // namespace
}  // namespace velumo
