#include "transfer/receive_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velumo {
namespace {

// A stand-in for the connection of a task; only its presence counts here.
TcpSocket* someConnection() {
    static char socketStandIn;
    return reinterpret_cast<TcpSocket*>(&socketStandIn);
}

class ReceiveRegistryTest : public ::testing::Test {
protected:
    // Allocates tasks 1..n, all in use.
    std::vector<TransferRecord*> allocate(int n) {
        std::vector<TransferRecord*> tasks;
        for (int i = 0; i < n; ++i)
            tasks.push_back(table.allocate());
        return tasks;
    }

    static void issueKey(TransferRecord& task, const std::string& key) {
        task.handshake.with([&](Handshake& h) { h.connectionKey = key; });
    }

    static void makeFolder(TransferRecord& task, const std::string& name, const std::string& peer) {
        task.folderRecord.with([&](FolderRecord& r) {
            r.isFolder = 1;
            r.folderName = name;
        });
        task.peerAddress.set(peer);
    }

    ReceiveRegistry table;
};

TEST_F(ReceiveRegistryTest, AllocationReusesTheSmallestFreeIdCleared) {
    auto tasks = allocate(3);
    TransferRecord* second = tasks[1];
    second->message.set("旧的消息");
    second->runFlag.store(1);
    second->errorLevel.store(ErrorLevel::kFailed);
    second->done.store(12345);
    second->mode.store(TransferMode::kSingleFile);
    second->linkedTask.store(tasks[0]);
    issueKey(*second, "oldkey");
    second->folderRecord.with([](FolderRecord& r) { r.folderName = "old\\"; });
    table.release(2);
    EXPECT_EQ(second->slotState.load(), SlotState::kFree);

    const std::uint32_t usesBefore = second->uses.load();
    TransferRecord* again = table.allocate();
    ASSERT_EQ(again, second);  // the record stays where it was
    // Counted, not cleared: a monitor waiting on the earlier use can tell.
    EXPECT_EQ(again->uses.load(), usesBefore + 1);
    EXPECT_EQ(again->taskId.load(), 2);
    EXPECT_EQ(again->slotState.load(), SlotState::kInUse);
    EXPECT_TRUE(again->message.empty());
    EXPECT_EQ(again->runFlag.load(), 0);
    EXPECT_EQ(again->errorLevel.load(), ErrorLevel::kNone);
    EXPECT_EQ(again->done.load(), 0u);
    EXPECT_EQ(again->mode.load(), TransferMode::kNone);
    EXPECT_EQ(again->linkedTask.load(), nullptr);
    EXPECT_EQ(again->handshake.get(), Handshake{});
    EXPECT_EQ(again->folderRecord.get(), FolderRecord{});
    // Neighbours are untouched.
    EXPECT_EQ(tasks[0]->slotState.load(), SlotState::kInUse);
    EXPECT_EQ(tasks[2]->slotState.load(), SlotState::kInUse);
}

TEST_F(ReceiveRegistryTest, AllocationAfterTheLastIdInUseCreatesTheNextOne) {
    auto tasks = allocate(2);
    TransferRecord* third = table.allocate();
    EXPECT_EQ(third->taskId.load(), 3);
    EXPECT_EQ(third->slotState.load(), SlotState::kInUse);
    EXPECT_NE(third, tasks[0]);
    EXPECT_NE(third, tasks[1]);
    EXPECT_EQ(table.find(3), third);
}

TEST_F(ReceiveRegistryTest, KeptAndToBeReleasedSlotsAreNotReused) {
    auto tasks = allocate(2);
    tasks[0]->slotState.store(SlotState::kKept);
    tasks[1]->slotState.store(SlotState::kReleaseAtEnd);
    EXPECT_EQ(table.allocate()->taskId.load(), 3);
}

TEST_F(ReceiveRegistryTest, FindReleaseAndOwnership) {
    auto tasks = allocate(2);
    EXPECT_EQ(table.find(1), tasks[0]);
    EXPECT_EQ(table.find(7), nullptr);
    EXPECT_TRUE(table.owns(*tasks[1]));
    TransferRecord outsider;
    outsider.taskId.store(2);
    EXPECT_FALSE(table.owns(outsider));

    table.release(7);  // unknown: nothing happens
    table.release(1);
    EXPECT_EQ(tasks[0]->slotState.load(), SlotState::kFree);
    EXPECT_EQ(table.find(1), tasks[0]);  // released records stay in the table
    EXPECT_EQ(tasks[1]->slotState.load(), SlotState::kInUse);
}

TEST_F(ReceiveRegistryTest, DataHandshakeFindsItsControlTask) {
    // Tasks: 1 finished single file (key K1), 2 open single file (K2),
    // 3 file in a folder with a connection (K3), 4 file in a folder without
    // one (K4), 5 a data task (K5), 6 free (K6), 7 named by any key (mode 0).
    auto t = allocate(7);
    t[0]->mode.store(TransferMode::kSingleFile);
    t[0]->finished.store(1);
    t[0]->slotState.store(SlotState::kKept);
    issueKey(*t[0], "K1");
    t[1]->mode.store(TransferMode::kSingleFile);
    issueKey(*t[1], "K2");
    t[2]->mode.store(TransferMode::kFileInFolder);
    t[2]->connection.store(someConnection());
    issueKey(*t[2], "K3");
    t[3]->mode.store(TransferMode::kFileInFolder);
    issueKey(*t[3], "K4");
    t[4]->mode.store(TransferMode::kDataOfSingleFile);
    issueKey(*t[4], "K5");
    t[5]->mode.store(TransferMode::kSingleFile);
    issueKey(*t[5], "K6");
    t[5]->slotState.store(SlotState::kFree);
    const std::string longKey(80, 'k');
    issueKey(*t[6], longKey);

    const struct {
        const char* what;
        std::int32_t reference;
        std::string key;
        TransferRecord* found;
    } cases[] = {
        {"reference with its key", 1, "K1", t[0]},
        {"reference names a finished task, key of an open one", 1, "K2", t[1]},
        {"no reference, open single file", 0, "K2", t[1]},
        {"file in a folder with a connection", 99, "K3", t[2]},
        {"file in a folder without a connection", 0, "K4", nullptr},
        {"reference names it though it has no connection", 4, "K4", t[3]},
        {"data task only by reference", 0, "K5", nullptr},
        {"free entry by reference", 6, "K6", nullptr},
        {"free entry by key", 0, "K6", nullptr},
        {"unknown key", 2, "K9", nullptr},
        {"empty key", 7, "", nullptr},
        {"keys equal in their first 72 characters", 7, std::string(72, 'k') + "XYZ", t[6]},
        {"keys differ inside the first 72 characters", 7, std::string(71, 'k') + "X", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table.findControlTask(c.reference, c.key), c.found) << c.what;
}

TEST_F(ReceiveRegistryTest, LinkingJoinsDataAndControlTask) {
    auto t = allocate(3);
    t[0]->mode.store(TransferMode::kSingleFile);
    t[0]->finished.store(1);
    issueKey(*t[0], "old");
    t[1]->mode.store(TransferMode::kSingleFile);
    t[1]->connection.store(someConnection());
    issueKey(*t[1], "open");
    TransferRecord* data = t[2];
    data->slotState.store(SlotState::kReleaseAtEnd);

    ASSERT_EQ(table.linkToControlTask(*data, 1, "open"), t[1]);
    EXPECT_EQ(t[1]->linkedTask.load(), data);
    EXPECT_EQ(data->parentTask.load(), t[1]);
    EXPECT_EQ(data->slotState.load(), SlotState::kInUse);
    EXPECT_EQ(t[0]->linkedTask.load(), nullptr);

    // Only while the control connection is open.
    TransferRecord* second = table.allocate();
    EXPECT_EQ(table.linkToControlTask(*second, 1, "old"), nullptr) << "its connection has ended";
    EXPECT_EQ(second->parentTask.load(), nullptr);
    // A second data connection replaces the first, which is let go of.
    ASSERT_EQ(table.linkToControlTask(*second, 2, "open"), t[1]);
    EXPECT_EQ(t[1]->linkedTask.load(), second);
    table.drop(*data);  // its own connection ends
    EXPECT_EQ(data->slotState.load(), SlotState::kFree);

    // A data task that names itself with the key it presented (it holds that
    // key in its own handshake copy) does not link to itself.
    TransferRecord* other = table.allocate();
    other->slotState.store(SlotState::kReleaseAtEnd);
    issueKey(*other, "self");
    EXPECT_EQ(table.linkToControlTask(*other, other->taskId.load(), "self"), nullptr);
    EXPECT_EQ(other->parentTask.load(), nullptr);
    EXPECT_EQ(other->slotState.load(), SlotState::kReleaseAtEnd);
}

TEST_F(ReceiveRegistryTest, FileFindsItsFolderTask) {
    // 1 folder "photos\" from .5, 2 folder "photos\" from .6, 3 a file task,
    // 4 folder "docs\" from .6, 5 freed folder "music\" from .5.
    auto t = allocate(5);
    makeFolder(*t[0], "photos\\", "10.0.0.5");
    makeFolder(*t[1], "photos\\", "10.0.0.6");
    t[2]->peerAddress.set("10.0.0.6");
    makeFolder(*t[3], "docs\\", "10.0.0.6");
    makeFolder(*t[4], "music\\", "10.0.0.5");
    t[4]->slotState.store(SlotState::kFree);

    const struct {
        const char* what;
        std::int32_t reference;
        const char* relative;
        const char* peer;
        TransferRecord* found;
    } cases[] = {
        {"no relative folder", 1, "", "10.0.0.5", nullptr},
        {"by reference, its own peer", 2, "photos\\2020", "10.0.0.6", t[1]},
        {"by reference, file in the folder itself", 1, "photos\\", "10.0.0.5", t[0]},
        {"reference of another peer's folder", 2, "photos\\2020", "10.0.0.9", nullptr},
        {"reference of another peer's folder, own folder found", 2, "photos\\2020", "10.0.0.5", t[0]},
        {"reference not a folder: first match of the peer", 3, "photos\\2020", "10.0.0.6", t[1]},
        {"reference of another folder: search", 4, "photos\\a", "10.0.0.5", t[0]},
        {"no folder of this peer", 0, "photos\\a", "10.0.0.7", nullptr},
        {"name must begin the relative folder", 0, "my photos\\a", "10.0.0.5", nullptr},
        {"name compared with its backslash", 0, "photosX\\a", "10.0.0.5", nullptr},
        {"freed folder by reference", 5, "music\\", "10.0.0.5", nullptr},
        {"freed folder by search", 0, "music\\", "10.0.0.5", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table.findFolderTask(c.reference, c.relative, c.peer), c.found) << c.what;
}

// An entry is freed when the last of its holders lets go, and freed ids are
// taken again smallest first without a walk over the table.
TEST_F(ReceiveRegistryTest, EntriesAreFreedByTheirLastHolder) {
    auto t = allocate(4);
    TransferRecord& control = *t[0];
    TransferRecord& data = *t[1];
    TransferRecord& folder = *t[2];
    control.mode.store(TransferMode::kSingleFile);
    control.connection.store(someConnection());
    issueKey(control, "K");
    makeFolder(folder, "photos\\", "10.0.0.5");
    ASSERT_EQ(table.linkToControlTask(data, 0, "K"), &control);
    ASSERT_EQ(table.holdFolderTask(0, "photos\\a", "10.0.0.5"), &folder);
    EXPECT_EQ(table.holdFolderTask(0, "photos\\a", "10.0.0.6"), nullptr);
    EXPECT_EQ(table.entriesHeld(), 4u);

    table.drop(control);  // its connection ends; the data task holds it
    table.drop(data);     // the data connection ends; the control task holds it
    EXPECT_NE(data.slotState.load(), SlotState::kFree);
    EXPECT_NE(control.slotState.load(), SlotState::kFree);
    table.drop(control);  // the data connection lets go of its control task
    EXPECT_EQ(control.slotState.load(), SlotState::kFree);
    table.drop(data);  // the control task lets go of its data task
    EXPECT_EQ(data.slotState.load(), SlotState::kFree);
    table.drop(folder);
    EXPECT_NE(folder.slotState.load(), SlotState::kFree) << "its connection still holds it";
    table.drop(folder);
    EXPECT_EQ(folder.slotState.load(), SlotState::kFree);
    EXPECT_FALSE(table.hold(folder));
    EXPECT_EQ(table.entriesHeld(), 1u);

    EXPECT_EQ(table.allocate(), &control);
    EXPECT_EQ(table.allocate(), &data);
    EXPECT_EQ(table.allocate(), &folder);
    EXPECT_EQ(table.allocate()->taskId.load(), 5);
    EXPECT_EQ(table.entries(), 5u);
}

// The reports of a record's next use are never taken for those of the use
// before: each use has a key of its own, in every table of the process.
TEST(ReceiveRegistryReports, EveryUseOfARecordIsReportedUnderAKeyOfItsOwn) {
    ReceiveRegistry table;
    ReceiveRegistry other;
    TransferRecord* first = table.allocate();
    const TransferKey firstKey = first->reportKey.load();
    first->reported.with([](bool& added, bool&) { added = true; });
    table.release(first->taskId.load());
    TransferRecord* again = table.allocate();
    ASSERT_EQ(again, first);
    EXPECT_NE(again->reportKey.load(), firstKey);
    again->reported.with([](bool& added, bool& ended) {
        EXPECT_FALSE(added) << "a new use is told of afresh";
        EXPECT_FALSE(ended);
    });
    EXPECT_NE(other.allocate()->reportKey.load(), again->reportKey.load());
    EXPECT_NE(firstKey, 0u);
}

}  // namespace
}  // namespace velumo
