// What the rows are given of a running transfer: the moving speed and its
// stall, the final speed over the whole time, and a folder's own progress
// and failures, for sends and receives alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hosts/host_table.h"
#include "server/folder_totals.h"
#include "server/session_events.h"
#include "server/transfer_rate.h"
#include "support/host_items.h"
#include "support/scripted_receives.h"
#include "transfer/transfer_record.h"

namespace velumo {
namespace {

using ::testing::ElementsAre;
constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(TransferRateTest, MovesWithTheLastSecondsAndDropsToZeroWhenNothingMoves) {
    TransferRate rate(0, 0);
    EXPECT_TRUE(rate.waiting(0));  // nothing has moved yet
    EXPECT_EQ(rate.rate(0), 0u);
    // 1 MiB every 500 ms: 2 MiB/s from the first look on, not bytes over
    // whole seconds.
    for (int i = 1; i <= 4; ++i)
        rate.sample(i * 500, i * kMiB);
    EXPECT_FALSE(rate.waiting(2000));
    EXPECT_EQ(rate.rate(2000), 2 * kMiB);
    // Faster for the last three seconds: the old pace is forgotten.
    std::uint64_t moved = 4 * kMiB;
    for (int i = 5; i <= 10; ++i)
        rate.sample(i * 500, moved += 4 * kMiB);
    EXPECT_EQ(rate.rate(5000), 8 * kMiB);
    // Stopped: the rate holds for under two seconds, then is 0 and waits.
    rate.sample(6000, moved);
    EXPECT_GT(rate.rate(6000), 0u);
    EXPECT_FALSE(rate.waiting(6000));
    rate.sample(7000, moved);
    EXPECT_EQ(rate.rate(7000), 0u);
    EXPECT_TRUE(rate.waiting(7000));
    // A counter read lower than before (read one field at a time) is no
    // movement, and a later rise is measured from the highest seen.
    rate.sample(7500, moved - kMiB);
    EXPECT_TRUE(rate.waiting(7500));
    rate.sample(8000, moved + kMiB);
    EXPECT_FALSE(rate.waiting(8000));
    // The final speed: everything over the whole time.
    EXPECT_EQ(rate.average(10000), (moved + kMiB) * 1000 / 10000);
}

TEST(TransferRateTest, TheFinalSpeedCountsOnlyWhatMovedWhileSeen) {
    TransferRate rate(1000, 5 * kMiB);  // seen first with 5 MiB already there (a resume)
    rate.sample(3000, 9 * kMiB);
    EXPECT_EQ(rate.average(3000), 2 * kMiB);
    TransferRate instant(0, 0);
    instant.sample(0, 100);
    EXPECT_EQ(instant.average(0), 100u * 1000);  // no time at all counts as a millisecond
}

class TransferProgressTest : public ::testing::Test {
protected:
    TransferProgressTest() {
        own = test::makeOwnHost("M_OWN", "本机");
        hosts.setOwnItem(&own);
        hosts.upsert(own);
    }
    TransferRecord& incoming(const std::string& file) {
        TransferRecord& t = receives.add("10.0.0.2", file);
        if (file.empty())
            t.displayPath.set("/save/");
        return t;
    }
    static void makeFolder(TransferRecord& t, const std::string& local) {
        FolderRecord record;
        record.isFolder = 1;
        record.localPath = local;
        record.folderName = "data\\";
        t.folderRecord.set(record);
    }
    // The next poll `ms` later.
    SessionSnapshot pollAt(std::int64_t ms) {
        now = ms;
        receives.tell();
        return events.poll();
    }

    HostItem own;
    HostTable hosts;
    std::int64_t now = 0;
    SessionEvents events{hosts, [this] { return now; }};
    test::ScriptedReceives receives{events};
};

// One file, sent or received: the same figures from the same moves.
TEST_F(TransferProgressTest, BothSidesShowTheSameSpeedsForTheSameMoves) {
    struct Side {
        const char* name;
        bool receiving;
    };
    for (const Side side : {Side{"send", false}, Side{"receive", true}}) {
        SCOPED_TRACE(side.name);
        TransferRecord sending;
        TransferRecord* t = &sending;
        TransferId id = 0;
        now = 0;
        if (side.receiving) {
            t = &incoming("big.bin");
        } else {
            sending.displayPath.set("/home/u/big.bin");
            id = events.watchSend(sending, "小林", true);
        }
        t->size.store(100 * kMiB);
        SessionSnapshot s = pollAt(0);
        if (side.receiving)
            id = s.events.at(0).transfer.id;
        EXPECT_TRUE(s.find(id)->waiting);  // nothing moved yet
        // What the peer has: a send counts what reached it, not what was
        // handed to the socket (here always 2 MiB ahead).
        const auto present = [&](std::uint64_t bytes) {
            t->done.store(side.receiving ? bytes : bytes + 2 * kMiB);
            t->delivered.store(bytes);
        };
        // Resumed at 10 MiB: what was there before is not speed.
        t->startOffset.store(10 * kMiB);
        std::uint64_t done = 10 * kMiB;
        present(done);
        for (int i = 1; i <= 8; ++i) {
            present(done += 3 * kMiB);
            s = pollAt(i * 500);
        }
        EXPECT_EQ(s.find(id)->speed, 6 * kMiB);
        EXPECT_FALSE(s.find(id)->waiting);
        // The peer's link goes: 0 and waiting within two seconds.
        s = pollAt(5000);
        EXPECT_GT(s.find(id)->speed, 0u);
        s = pollAt(6000);
        EXPECT_EQ(s.find(id)->speed, 0u);
        EXPECT_TRUE(s.find(id)->waiting);
        // It moves again, and ends: bytes over the whole time.
        t->done.store(100 * kMiB);
        t->delivered.store(100 * kMiB);
        s = pollAt(8000);
        EXPECT_FALSE(s.find(id)->waiting);
        t->finished.store(1);
        s = pollAt(9000);
        EXPECT_EQ(s.find(id)->speed, 90 * kMiB * 1000 / 9000);
        EXPECT_FALSE(s.find(id)->waiting);
    }
}

// A receive is taken a tick or more after its announcement: a small file
// may be all there by then, and its speed still counts from its start.
TEST_F(TransferProgressTest, AReceiveTakenLateCountsFromItsAnnouncement) {
    now = 0;
    TransferRecord& t = incoming("small.txt");
    t.size.store(3000);
    t.done.store(3000);
    t.finished.store(1);
    SessionSnapshot s = pollAt(1500);
    ASSERT_EQ(s.transfers.size(), 1u);
    EXPECT_EQ(s.transfers[0].speed, 2000u);  // 3000 bytes over the 1.5 s since it was announced
}

TEST_F(TransferProgressTest, ASentFolderShowsItsShareOfTheWholeAndNever100BeforeItsEnd) {
    TransferRecord t;
    makeFolder(t, "/home/u/data/");
    const TransferId id = events.watchSend(t, "小林", true, FolderTotals{4, 40 * kMiB});
    t.displayPath.set("/home/u/data/a.bin");
    t.size.store(10 * kMiB);
    t.done.store(5 * kMiB);
    t.bytesMoved.store(5 * kMiB);
    SessionSnapshot s = pollAt(500);
    const TransferView* v = s.find(id);
    EXPECT_EQ(v->filesTotal, 4u);
    EXPECT_EQ(v->bytesTotal, 40 * kMiB);
    EXPECT_EQ(v->bytesSoFar, 5 * kMiB);
    EXPECT_TRUE(v->percentKnown);
    EXPECT_DOUBLE_EQ(v->percent, 12.5);
    EXPECT_EQ(v->speed, 10 * kMiB);
    // Four files in flight at once: the row shows one of them, and the
    // bytes of all of them count, for the speed and the share.
    t.done.store(6 * kMiB);
    t.bytesMoved.store(13 * kMiB);
    s = pollAt(1000);
    EXPECT_EQ(s.find(id)->bytesSoFar, 13 * kMiB);
    EXPECT_EQ(s.find(id)->speed, 13 * kMiB);
    // Three of four files whole, the last all there but not yet stored.
    t.filesDone.store(3);
    t.bytesDone.store(30 * kMiB);
    t.done.store(10 * kMiB);
    t.bytesMoved.store(40 * kMiB);
    s = pollAt(2000);
    EXPECT_EQ(s.find(id)->filesDone, 3u);
    EXPECT_DOUBLE_EQ(s.find(id)->percent, 99.9);
    t.filesDone.store(4);
    t.bytesDone.store(40 * kMiB);
    t.finished.store(1);
    s = pollAt(4000);
    EXPECT_EQ(s.find(id)->state, TransferState::kDone);
    EXPECT_DOUBLE_EQ(s.find(id)->percent, 100.0);
    EXPECT_EQ(s.find(id)->bytesSoFar, 40 * kMiB);
    EXPECT_EQ(s.find(id)->speed, 10 * kMiB);  // 40 MiB over the four seconds
}

// A folder with a failed file ends failed with how many files came and
// which failed, on either side, never at 100%.
TEST_F(TransferProgressTest, AFolderWithAFailedFileEndsFailedAndNamesIt) {
    // Received: the receiving side counts the failed file among those done
    // and says nothing else about the folder.
    TransferRecord& r = incoming("");
    makeFolder(r, "/save/data/");
    SessionSnapshot s = pollAt(0);
    const TransferId received = s.events.at(0).transfer.id;
    EXPECT_FALSE(s.find(received)->percentKnown);  // no total on this side
    r.filesDone.store(5);
    r.bytesDone.store(5 * kMiB);
    r.failedFiles.set({{"/save/data/bad.bin", "磁盘已满"}});
    r.finished.store(1);
    s = pollAt(500);
    const TransferView* v = s.find(received);
    EXPECT_EQ(v->state, TransferState::kFailed);
    EXPECT_EQ(v->message, kFolderFilesFailedText);
    EXPECT_EQ(v->filesDone, 4u);
    EXPECT_EQ(v->filesTotal, 5u);
    EXPECT_THAT(v->failedFiles, ElementsAre(SkippedPath{"/save/data/bad.bin", "磁盘已满"}));
    EXPECT_LT(v->percent, 100.0);

    // Stopped by its sender for a file that failed there: this side names
    // no file and knows no total, only what came.
    TransferRecord& stopped = incoming("");
    makeFolder(stopped, "/save/data2/");
    s = pollAt(1000);
    const TransferId stoppedId = s.events.at(0).transfer.id;
    stopped.filesDone.store(3);
    stopped.message.set("对方已停止");
    stopped.errorLevel.store(ErrorLevel::kFailed);
    stopped.finished.store(1);
    s = pollAt(1500);
    v = s.find(stoppedId);
    EXPECT_EQ(v->state, TransferState::kFailed);
    EXPECT_EQ(v->filesDone, 3u);
    EXPECT_EQ(v->filesTotal, 0u);
    EXPECT_FALSE(v->percentKnown);

    // Sent: the sender's own message stays, the total is the tree's.
    TransferRecord t;
    makeFolder(t, "/home/u/data/");
    const TransferId sent = events.watchSend(t, "小林", true, FolderTotals{5, 5 * kMiB});
    t.filesDone.store(4);
    t.bytesDone.store(4 * kMiB);
    t.failedFiles.set({{"/home/u/data/bad.bin", "对方拒绝"}});
    t.message.set("对方拒绝");
    t.errorLevel.store(ErrorLevel::kFailed);
    t.finished.store(1);
    s = pollAt(2000);
    v = s.find(sent);
    EXPECT_EQ(v->state, TransferState::kFailed);
    EXPECT_EQ(v->message, "对方拒绝");
    EXPECT_EQ(v->filesDone, 4u);
    EXPECT_EQ(v->filesTotal, 5u);
    EXPECT_DOUBLE_EQ(v->percent, 80.0);
}

TEST(FolderTotalsTest, CountsTheFilesAndBytesTheSenderWouldWalk) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("velumo-totals-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "a" / "b");
    auto write = [](const fs::path& p, std::size_t n) { std::ofstream(p) << std::string(n, 'x'); };
    write(root / "one.txt", 10);
    write(root / "a" / "two.txt", 20);
    write(root / "a" / "b" / "three.txt", 30);
    fs::create_symlink(root / "one.txt", root / "link.txt");    // a file through a link counts
    fs::create_symlink(root / "a", root / "a" / "b" / "loop");  // a folder seen before does not
    ::mkfifo((root / "pipe").c_str(), 0600);                    // neither does a pipe

    const std::optional<FolderTotals> totals = countFolder(root.string());
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->files, 4u);
    EXPECT_EQ(totals->bytes, 70u);
    EXPECT_FALSE(countFolder(root.string(), 3));  // too many entries to count at once
    for (int i = 0; i < 300; ++i)
        write(root / ("n" + std::to_string(i)), 0);
    EXPECT_FALSE(countFolder(root.string(), kMostEntriesCounted, 0));  // no time to count them
    EXPECT_FALSE(countFolder((root / "one.txt").string()));
    EXPECT_FALSE(countFolder((root / "missing").string()));
    fs::remove_all(root);
}

}  // namespace
}  // namespace velumo
