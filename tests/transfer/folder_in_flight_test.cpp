// Folders between our own instances with several files at once, and the
// capability question that decides it: a peer that does not answer it as
// ours does gets the files one after another, as before.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_receiver.h"
#include "support/loopback_pair.h"
#include "transfer/outgoing_folder.h"
#include "transfer/peer_capabilities.h"
#include "receive_fixture.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::eventually;
using test::FakeReceiver;
using test::ReceivedConnection;

class FolderInFlight : public test::ReceiveFixture {
protected:
    void SetUp() override {
        test::ReceiveFixture::SetUp();
        forgetPeerCapabilities();
    }

    // Files of `count` under out/<name>/ in three levels; every seventh one
    // empty (it needs no data connection).
    std::map<std::string, std::string> makeFolder(const std::string& name, int count) {
        std::map<std::string, std::string> files;
        const char* levels[] = {"", "sub/", "sub/deeper/"};
        for (int i = 0; i < count; ++i) {
            const std::string relative = std::string(levels[i % 3]) + "f" + std::to_string(i) + ".bin";
            const std::size_t size = i % 7 == 3 ? 0 : static_cast<std::size_t>(i) * 7919 % 300000 + 1;
            files[relative] = test::randomBytes(size, static_cast<unsigned>(i) + 1);
            root.write("out/" + name + "/" + relative, files[relative]);
        }
        return files;
    }
    std::string source(const std::string& name) const { return (root.path() / "out" / name).string(); }

    std::unique_ptr<OutgoingSend> send(const std::string& path, std::uint16_t to) {
        auto c = makeOutgoing(path, "127.0.0.1", "peer", to, 2);
        c->start();
        EXPECT_TRUE(c->waitEnded(30000));
        return c;
    }

    // The receiver's row of the folder, once its connection has ended.
    TransferRecord* receivedFolder() {
        EXPECT_TRUE(eventually([&] { return !announced().empty(); }));
        const auto ids = announced();
        return ids.empty() ? nullptr : ended(ids.front());
    }

    // The most data connections the receiver had in their block step at
    // once while `run` ran.
    template <class Run>
    int mostDataConnectionsAtOnce(Run&& run) {
        std::atomic<bool> done{false};
        int most = 0;
        std::thread watch([&] {
            while (!done.load()) {
                int open = 0;
                for (std::int32_t id = 1; id <= static_cast<std::int32_t>(table.entries()); ++id)
                    if (const TransferRecord* t = table.find(id);
                        t && t->hasPhase(Phase::kBlockBegun) && !t->hasPhase(Phase::kConnectionClosed))
                        ++open;
                most = std::max(most, open);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        run();
        done.store(true);
        watch.join();
        return most;
    }

    void expectArrived(const std::map<std::string, std::string>& files, const std::string& name) {
        for (const auto& [relative, bytes] : files) {
            SCOPED_TRACE(relative);
            EXPECT_TRUE(test::readFile(save() + name + "/" + relative) == bytes);
        }
    }
};

// The records still held, for a failure message.
std::string heldEntries(const ReceiveRegistry& table) {
    std::string out;
    for (std::int32_t id = 1; id <= static_cast<std::int32_t>(table.entries()); ++id)
        if (const TransferRecord* t = table.find(id); t && t->slotState.load() != SlotState::kFree)
            out += "task " + std::to_string(id) + ": mode " + std::to_string(static_cast<int>(t->mode.load())) + ", phases " +
                   std::to_string(static_cast<std::uint32_t>(t->phaseFlags.load())) + ", " + t->fileName.get() + " " + t->message.get() + "\n";
    return out;
}

std::uint64_t bytesOf(const std::map<std::string, std::string>& files) {
    std::uint64_t n = 0;
    for (const auto& [relative, bytes] : files)
        n += bytes.size();
    return n;
}

TEST_F(FolderInFlight, TheQuestionTellsOurReceiverFromAnyOther) {
    FakeReceiver strict;
    // Listens, and never takes or answers a connection.
    TcpSocket silent;
    ASSERT_TRUE(silent.create() && silent.bind(0) && silent.listen(8));
    constexpr int kBound = 400;
    const struct {
        const char* name;
        std::uint16_t port;
        PeerCapabilities expected;
    } cases[] = {
        {"ours", port(), {capability::kOwnBits, capability::kFolderFilesTaken}},
        {"a receiver that answers 0 and closes", strict.port(), {}},
        {"nothing listening", test::closedLoopbackPort(), {}},
        {"a peer that never answers", silent.localPort(), {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto begin = Clock::now();
        EXPECT_EQ(askPeerCapabilities("127.0.0.1", k.port, kBound), k.expected);
        EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(kBound + 500));
    }
    EXPECT_EQ(strict.questions(), 1u);
}

// A strict peer is asked once for the run and gets each file of a folder
// only after the one before has ended.
TEST_F(FolderInFlight, AStrictPeerGetsTheFilesOneAfterAnother) {
    const auto files = makeFolder("tree", 9);
    FakeReceiver strict;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto c = send(source("tree"), strict.port());
        EXPECT_EQ(c->task().errorLevel.load(), ErrorLevel::kNone) << c->task().message.get();
        EXPECT_EQ(c->task().filesDone.load(), files.size());
        ASSERT_TRUE(strict.waitForEnded(strict.connections().size()));
    }
    EXPECT_EQ(strict.questions(), 1u);
    // Each file's control connection spoke only after the previous file's
    // data connection had ended (an empty file has none: after its control
    // connection spoke); it may have been opened before.
    const auto control = strict.control();
    const auto data = strict.data();
    ASSERT_EQ(control.size(), 2 * files.size());
    std::uint64_t previous = 0;
    for (const ReceivedConnection& ctl : control) {
        EXPECT_GT(ctl.spokeAt, previous);
        previous = ctl.spokeAt;
        for (const ReceivedConnection& d : data)
            if (d.handshakes.at(0).connectionKey == ctl.connectionKey)
                previous = d.endedAt;
    }
}

TEST_F(FolderInFlight, ManyFilesArriveWholeAndCountedWithSeveralAtOnce) {
    const auto files = makeFolder("tree", 60);
    std::unique_ptr<OutgoingSend> c;
    const int most = mostDataConnectionsAtOnce([&] { c = send(source("tree"), port()); });
    EXPECT_GT(most, 1);
    EXPECT_LE(most, static_cast<int>(OutgoingFolder::kFolderFilesInFlight));

    const TransferRecord& sent = c->task();
    EXPECT_EQ(sent.errorLevel.load(), ErrorLevel::kNone) << sent.message.get();
    EXPECT_EQ(sent.filesDone.load(), files.size());
    EXPECT_EQ(sent.bytesDone.load(), bytesOf(files));
    // Every byte of the files in flight counted as it moved, once.
    EXPECT_EQ(sent.bytesMoved.load(), bytesOf(files));

    TransferRecord* folder = receivedFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->bytesMoved.load(), bytesOf(files));
    EXPECT_EQ(folder->errorLevel.load(), ErrorLevel::kNone) << folder->message.get();
    EXPECT_EQ(folder->finished.load(), 1);
    EXPECT_EQ(folder->percent.load(), 100.0);
    EXPECT_EQ(folder->filesDone.load(), files.size());
    EXPECT_EQ(folder->bytesDone.load(), bytesOf(files));
    EXPECT_TRUE(folder->displayPath.get().starts_with(save() + "tree/")) << folder->displayPath.get();
    expectArrived(files, "tree");
    // Only the folder has a row; every file's records are given back.
    EXPECT_EQ(announced().size(), 1u);
    EXPECT_TRUE(eventually([&] { return table.entriesHeld() <= 1; })) << table.entriesHeld();
}

// One file that the receiver refuses (larger than its free space) ends the
// folder on both rows; the files already in flight still arrive and are
// counted.
TEST_F(FolderInFlight, AFileRefusedInTheMiddleFailsTheFolderAndTheOthersArrive) {
    auto files = makeFolder("tree", 40);
    const std::string huge = "sub/f19.huge";
    {
        const int fd = ::open((root.path() / "out/tree" / huge).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{8} << 40), 0);  // 8 TiB, sparse
        ::close(fd);
    }
    auto c = send(source("tree"), port());
    const TransferRecord& sent = c->task();
    EXPECT_EQ(sent.message.get(), "服务器错误，可能是没有空间");
    EXPECT_EQ(sent.errorLevel.load(), ErrorLevel::kFailed);

    TransferRecord* folder = receivedFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->message.get(), receive_text::kPeerStopped);

    std::map<std::string, std::string> arrived;
    for (const auto& [relative, bytes] : files)
        if (fs::exists(save() + "tree/" + relative))
            arrived[relative] = bytes;
    EXPECT_FALSE(fs::exists(save() + "tree/" + huge));
    expectArrived(arrived, "tree");
    EXPECT_EQ(sent.filesDone.load(), arrived.size());
    EXPECT_EQ(sent.bytesDone.load(), bytesOf(arrived));
    // The refused file is named on the sender's folder, with its reason.
    const std::vector<SkippedEntry> failed = sent.failedFiles.get();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].path, source("tree") + "/" + huge);
    EXPECT_EQ(failed[0].reason, "服务器错误，可能是没有空间");
    // Every file that arrived is counted on the receiver's row. So is the
    // refused one, as a file whose data connection failed, when its control
    // connection saw that before the folder ended, but not its bytes.
    // Once every file's records are given back, no count moves any more.
    EXPECT_TRUE(eventually([&] { return table.entriesHeld() <= 1; })) << heldEntries(table);
    ASSERT_GE(folder->filesDone.load(), arrived.size());
    const std::uint64_t refusedCounted = folder->filesDone.load() - arrived.size();
    EXPECT_LE(refusedCounted, 1u);
    EXPECT_EQ(folder->bytesDone.load(), bytesOf(arrived));
    // The receiver names it too when it saw it fail.
    const std::vector<SkippedEntry> failedHere = folder->failedFiles.get();
    ASSERT_LE(failedHere.size(), 1u);
    for (const SkippedEntry& e : failedHere)
        EXPECT_TRUE(e.path.ends_with("f19.huge")) << e.path;
}

// Cancelling stops every file in flight: the sender says so on its row and
// tells the receiver (-2), and no client of the folder is left running.
TEST_F(FolderInFlight, CancellingStopsEveryFileInFlight) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(100 + i) + ".bin";
        files[name] = test::randomBytes(std::size_t{1} << 20, static_cast<unsigned>(i));
        root.write("out/big/" + name, files[name]);
    }
    const int live = OutgoingSend::liveClients();
    auto c = makeOutgoing(source("big"), "127.0.0.1", "peer", port(), 2);
    c->start();
    ASSERT_TRUE(eventually([&] { return c->task().filesDone.load() >= 2; }));
    c->cancel();
    ASSERT_TRUE(c->waitEnded(10000));
    EXPECT_EQ(c->task().message.get(), send_text::kSendCancelled);
    EXPECT_EQ(c->task().errorLevel.load(), ErrorLevel::kCancelled);
    EXPECT_LT(c->task().filesDone.load(), files.size());
    // The folder client alone: its level clients and their data clients are gone.
    EXPECT_EQ(OutgoingSend::liveClients(), live + 1);

    TransferRecord* folder = receivedFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->message.get(), receive_text::kPeerCancelled);
    for (const auto& [name, bytes] : files) {
        if (fs::exists(save() + "big/" + name)) {
            EXPECT_TRUE(test::readFile(save() + "big/" + name) == bytes) << name;
        }
    }
}

}  // namespace
}  // namespace velumo
