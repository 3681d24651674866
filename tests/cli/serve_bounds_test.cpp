// velumo-cli serve against peers that would make it hold more and more:
// huge text messages, more messages than its output takes, and conversations
// whose records would pile up. Each ends with a file that still arrives.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_process.h"
#include "support/private_network.h"
#include "support/proc_status.h"
#include "support/protocol_client.h"
#include "support/temp_dir.h"
#include "transfer/protocol.h"

namespace velumo {
namespace {

using test::CliProcess;
using test::TempDir;

constexpr std::uint16_t kPort = 8683;
const std::string kOutOfRange(kTextOutOfRange);

class ServeBounds : public ::testing::Test {
protected:
    TempDir home;
    std::unique_ptr<CliProcess> serve;

    void SetUp() override {
        VELUMO_REQUIRE_PRIVATE_NETWORK();
        serve = std::make_unique<CliProcess>(std::vector<std::string>{"serve"}, home.str());
        ASSERT_NE(serve->waitForLine("listening on port 8683"), "") << serve->stderrText();
    }
    void TearDown() override {
        if (serve) {
            serve->signal(SIGTERM);
            EXPECT_EQ(serve->wait(5000), 0);
        }
    }

    void normalFileArrives(const std::string& name) {
        const std::string content(300000, 'n');
        const auto sent = test::sendFile(kPort, test::offer("C:\\send\\" + name, content));
        ASSERT_TRUE(sent.ok) << sent.failedStep;
        const std::string path = home.str() + "/Desktop/" + name;
        EXPECT_NE(serve->waitForLine("finished task " + std::to_string(sent.controlTaskId) + ": " + path), "");
        EXPECT_TRUE(test::readFile(path) == content) << "not stored whole";
    }
};

// A text message of at most 64 KiB is read; one that announces 100 MB is
// answered at once as out of range, and serve never holds its bytes.
TEST_F(ServeBounds, TextMessagesOfAHundredMegabytesKeepServeSmall) {
    constexpr std::int32_t kAnnounced = 100 * 1024 * 1024;
    const std::string chunk(1 << 20, 'a');
    std::vector<std::thread> senders;
    std::vector<std::optional<std::int32_t>> answers(4);
    for (int i = 0; i < 4; ++i)
        senders.emplace_back([&, i] {
            test::ProtocolClient c;
            if (!c.connect(kPort) || !c.sendInt(command::kText) || !c.sendInt(kAnnounced))
                return;
            // As much of the text as it takes, until it stops taking.
            for (std::int32_t sent = 0; sent < kAnnounced && c.sendBytes(chunk); sent += chunk.size()) {
            }
            answers[i] = c.readInt();
        });
    for (auto& t : senders)
        t.join();
    for (const auto& a : answers)
        EXPECT_EQ(a.value_or(0), command::kTextAnswer);
    EXPECT_EQ(serve->waitForLines("message from 127.0.0.1: " + kOutOfRange, 4), 4u);

    // The largest text it takes comes through whole.
    test::ProtocolClient c;
    ASSERT_TRUE(c.connect(kPort));
    const std::string largest(kMaxTextLength, 'z');
    ASSERT_EQ(c.text(kMaxTextLength, largest), command::kTextAnswer);
    EXPECT_NE(serve->waitForLine("message from 127.0.0.1: " + largest), "");

    const long peakKb = test::procStatus(serve->pid()).hwmKb;
    std::printf("peak memory of serve after four texts of 100 MB: %ld KiB\n", peakKb);
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, 64 * 1024) << "serve held the texts";
    normalFileArrives("after.bin");
}

// While serve's output is not read, text messages queue up to a bound; the
// rest are dropped and counted in a line of their own.
TEST_F(ServeBounds, LinesThatDoNotFitAreCountedNotQueued) {
    constexpr int kMessages = 400;
    const std::string text(kMaxTextLength, 'q');
    for (int i = 0; i < kMessages; ++i) {
        test::ProtocolClient c;
        ASSERT_TRUE(c.connect(kPort));
        ASSERT_EQ(c.text(kMaxTextLength, text), command::kTextAnswer) << i;
    }
    const long heldKb = test::procStatus(serve->pid()).rssKb;
    ASSERT_NE(serve->waitForLine(" lines dropped"), "");
    // Once its output is read again, a last message is printed after all
    // that came before it.
    {
        test::ProtocolClient c;
        ASSERT_TRUE(c.connect(kPort));
        ASSERT_EQ(c.text(3, "end"), command::kTextAnswer);
    }
    ASSERT_NE(serve->waitForLine("message from 127.0.0.1: end"), "");
    std::size_t printed = 0;
    int dropped = 0;
    for (const std::string& line : serve->lines()) {
        int n = 0;
        if (line.starts_with("message from 127.0.0.1: q"))
            ++printed;
        else if (std::sscanf(line.c_str(), "%d lines dropped", &n) == 1)
            dropped += n;
    }
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(printed + dropped, static_cast<std::size_t>(kMessages));
    std::printf("lines printed %zu, dropped %d, resident memory while blocked %ld KiB\n", printed, dropped,
                heldKb);
    EXPECT_LT(heldKb, 64 * 1024);
    normalFileArrives("after.bin");
}

// Every refused conversation gets its line, and its record is let go of
// after it: the ids serve prints are taken again instead of growing.
TEST_F(ServeBounds, RecordsAreLetGoOfAfterTheirLine) {
    constexpr int kRounds = 30;
    constexpr int kPerRound = 10;
    int highest = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<int> ids;
        for (int i = 0; i < kPerRound; ++i) {
            test::FileSender s(kPort, test::offer("C:\\x\\..", "x"));
            ASSERT_TRUE(s.control.connect(kPort));
            const auto reply = s.control.handshake(s.controlHandshake());
            ASSERT_TRUE(reply);
            EXPECT_FALSE(s.control.controlFileInfo(s.packet()));
            ids.push_back(reply->taskId);
        }
        highest = std::max(highest, *std::max_element(ids.begin(), ids.end()));
        // This round's lines are out before the next round's ids are given.
        const std::size_t lines = (round + 1) * kPerRound;
        ASSERT_EQ(serve->waitForLines("failed task ", lines), lines);
    }
    std::printf("highest task id after %d refused conversations: %d\n", kRounds * kPerRound, highest);
    EXPECT_LE(highest, 2 * kPerRound);
    normalFileArrives("after.bin");
}

}  // namespace
}  // namespace velumo
