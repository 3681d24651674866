#include "transfer/transfer_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_errors.h"

namespace velumo {
namespace {

std::size_t countChars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

TEST(TaskMessage, KeepsAtMostOneHundredCharactersWithoutCuttingOne) {
    std::string chinese;
    for (int i = 0; i < 150; ++i)
        chinese += "传";  // 3 bytes each
    TransferRecord task;
    task.message.set(chinese);
    const std::string kept = task.message.get();
    EXPECT_EQ(countChars(kept), 100u);
    EXPECT_EQ(kept.size(), 300u);
    EXPECT_EQ(kept, chinese.substr(0, 300));

    // Mixed widths: the cut falls after the 100th character, whatever its size.
    std::string mixed = std::string(99, 'a') + "文件" + "x";
    task.message.set(mixed);
    EXPECT_EQ(task.message.get(), std::string(99, 'a') + "文");

    task.message.set("短");
    EXPECT_EQ(task.message.get(), "短");
}

TEST(TaskMessage, ShortTextFieldsHaveTheirOwnLimits) {
    TransferRecord task;
    task.peerName.set(std::string(50, 'n'));
    task.peerAddress.set("192.168.100.200:extra");
    EXPECT_EQ(task.peerName.get(), std::string(40, 'n'));
    EXPECT_EQ(task.peerAddress.get(), "192.168.100.200:e");
    // Paths are kept whole.
    const std::string longPath = "/" + std::string(1000, 'p');
    task.displayPath.set(longPath);
    EXPECT_EQ(task.displayPath.get(), longPath);
}

TEST(TaskErrors, SendingSideTakesTheLevelUnlessTheSocketTimedOut) {
    const struct {
        ErrorLevel requested;
        int socketError;
        ErrorLevel stored;
    } cases[] = {
        {ErrorLevel::kFailed, 0, ErrorLevel::kFailed},
        {ErrorLevel::kCancelled, 0, ErrorLevel::kCancelled},
        {ErrorLevel::kSystem, sockerr::kConnectionReset, ErrorLevel::kSystem},
        {ErrorLevel::kFailed, sockerr::kTimedOut, ErrorLevel::kTimedOut},
        {ErrorLevel::kCancelled, sockerr::kTimedOut, ErrorLevel::kTimedOut},
    };
    for (const auto& c : cases) {
        TransferRecord task;
        task.runFlag.store(1);
        task.recordSendError("停止传输,可能对方忙", c.requested, c.socketError);
        EXPECT_EQ(task.errorLevel.load(), c.stored) << static_cast<int>(c.requested) << " " << c.socketError;
        EXPECT_EQ(task.message.get(), "停止传输,可能对方忙");
        EXPECT_EQ(task.runFlag.load(), 1);  // the sending side leaves the run flag alone
    }
}

TEST(TaskErrors, ReceivingSideFailsAndStopsTheTask) {
    TransferRecord task;
    task.runFlag.store(1);
    task.finished.store(1);
    task.recordReceiveError("任务取消");
    EXPECT_EQ(task.errorLevel.load(), ErrorLevel::kFailed);
    EXPECT_EQ(task.runFlag.load(), 0);
    EXPECT_EQ(task.finished.load(), 0);
    EXPECT_EQ(task.message.get(), "任务取消");
}

TEST(TaskSharing, ReaderSeesTextsPublishedBeforeTheirFlags) {
    // One thread writes progress and texts and then raises the flag that
    // announces them; another polls. Under ThreadSanitizer this also shows
    // that no field is a plain shared variable.
    TransferRecord task;
    constexpr int kSteps = 2000;
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        for (int i = 1; i <= kSteps; ++i) {
            task.displayPath.set("/recv/file-" + std::to_string(i));
            task.connectionProgress.bytes.store(static_cast<std::uint64_t>(i) * 40960);
            task.done.store(static_cast<std::uint64_t>(i) * 40960);
            task.percent.store(100.0 * i / kSteps);
            task.speed.store(static_cast<std::uint32_t>(i));
        }
        task.storedAsPath.set("/recv/file.bin");
        task.message.set("完成");
        task.addPhase(Phase::kFileFinished);
        writerDone = true;
    });
    bool sawFlag = false;
    double lastPercent = 0.0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const bool flagged = task.hasPhase(Phase::kFileFinished);
        const std::string shown = task.displayPath.get();
        if (!shown.empty()) {
            EXPECT_EQ(shown.rfind("/recv/file-", 0), 0u) << shown;  // never a torn text
        }
        const double p = task.percent.load();
        EXPECT_GE(p, lastPercent);
        lastPercent = p;
        if (flagged) {
            EXPECT_EQ(task.storedAsPath.get(), "/recv/file.bin");
            EXPECT_EQ(task.message.get(), "完成");
            sawFlag = true;
            break;
        }
    }
    writer.join();
    EXPECT_TRUE(sawFlag);
    EXPECT_TRUE(writerDone);
    EXPECT_EQ(task.percent.load(), 100.0);
}

// The threads of a transfer raise their own phase bits at the same moment:
// none may be lost, and a test for several bits needs every one of them.
TEST(TaskPhases, BitsRaisedTogetherAreAllKept) {
    const Phase bits[] = {Phase::kHandshakeAccepted, Phase::kHandshakeFailed, Phase::kConnectionClosed,
                          Phase::kCreated, Phase::kBlockBegun, Phase::kFileFinished};
    Phase all = Phase::kNone;
    for (const Phase b : bits)
        all = all | b;
    for (int round = 0; round < 300; ++round) {
        TransferRecord task;
        std::latch go(std::size(bits));
        std::vector<std::thread> threads;
        for (const Phase b : bits)
            threads.emplace_back([&, b] {
                go.arrive_and_wait();
                task.addPhase(b);
            });
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(task.phaseFlags.load(), all) << "round " << round;
    }
    TransferRecord task;
    task.addPhase(Phase::kCreated);
    EXPECT_TRUE(task.hasPhase(Phase::kCreated));
    EXPECT_FALSE(task.hasPhase(Phase::kCreated | Phase::kBlockBegun));
}

}  // namespace
}  // namespace velumo
