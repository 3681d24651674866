// The sending side against a scripted receiver on 127.0.0.1: what goes on
// the wire for files and folders, resuming, the failures a peer can cause,
// and cancelling.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/machine_identity.h"
#include "platform/encoding.h"
#include "support/fake_receiver.h"
#include "support/host_items.h"
#include "support/loopback_pair.h"
#include "support/temp_dir.h"
#include "transfer/outgoing_file.h"
#include "transfer/file_stat.h"
#include "transfer/keys.h"
#include "hosts/host_list_file.h"
#include "hosts/host_table.h"
#include "transfer/own_machine_id.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;
using test::FakeReceiver;
using test::FakeReceiverScript;
using test::ReceivedConnection;
using test::TempDir;
using Codes = std::vector<std::int32_t>;

// In seconds: the test that destroys a client multiplies it by 1000 to compare with milliseconds.
constexpr int kControlTimeout = 1;

// Bytes that differ from chunk to chunk, so that a chunk sent twice or out of
// order shows.
std::string content(std::size_t n) {
    std::string s(n, '\0');
    // A xorshift generator with a fixed start value: the same n gives the same bytes in each run,
    // and a shorter result is the beginning of a longer one. The start value must not be 0,
    // because the shifts and xors would then yield 0 for ever.
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

class SendTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<FakeReceiver> fake;

    void receiver(FakeReceiverScript script = {}) { fake = std::make_unique<FakeReceiver>(script); }

    std::unique_ptr<OutgoingSend> start(const std::string& path, std::uint16_t port = 0) {
        auto c = makeOutgoing(path, "127.0.0.1", "peer", port ? port : fake->port(),
                              kControlTimeout);
        c->start();
        return c;
    }
    // Sends `path` and waits until the client and the receiver are done.
    std::unique_ptr<OutgoingSend> send(const std::string& path) {
        auto c = start(path);
        EXPECT_TRUE(c->waitEnded(10000));
        EXPECT_TRUE(fake->waitForEnded(fake->connections().size()));
        return c;
    }
    std::string file(const std::string& relative, const std::string& bytes) const {
        return dir.write(relative, bytes).string();
    }
};

void expectSucceeded(const TransferRecord& t) {
    EXPECT_EQ(t.errorLevel.load(), ErrorLevel::kNone) << t.message.get();
    EXPECT_TRUE(t.message.empty()) << t.message.get();
    EXPECT_EQ(t.finished.load(), 1);
}

void expectFailed(const TransferRecord& t, const std::string& message, ErrorLevel level) {
    EXPECT_EQ(t.message.get(), message);
    EXPECT_EQ(t.errorLevel.load(), level);
    EXPECT_EQ(t.finished.load(), 1);
}

Handshake controlHandshake(const FileDescription& d, TransferMode mode, std::int32_t reference) {
    Handshake hs;
    hs.kind = kControlConnection;
    hs.fileKey = fileKey(d, ownMachineId());
    hs.version = kProtocolVersion;
    hs.mode = mode;
    hs.referenceTaskId = reference;
    hs.machineId = ownMachineId();
    return hs;
}

// The data connection of a file whose control connection is `control`.
void expectDataConnection(const ReceivedConnection& data, const ReceivedConnection& control, TransferMode mode,
                          const RangeRecord& range, const std::string& bytes) {
    EXPECT_EQ(data.codes, (Codes{2, 4, 1}));
    ASSERT_EQ(data.handshakes.size(), 1u);
    Handshake expected = control.handshakes.at(0);
    expected.kind = kDataConnection;
    expected.connectionKey = control.connectionKey;
    expected.mode = mode;
    expected.referenceTaskId = control.taskId;
    EXPECT_EQ(data.handshakes[0], expected);
    EXPECT_EQ(data.fileInfos, control.fileInfos);
    ASSERT_TRUE(data.blockHeader);
    EXPECT_EQ(data.blockHeader->file, control.fileInfos.at(0).file);
    EXPECT_EQ(data.blockHeader->range, range);
    EXPECT_TRUE(data.data == bytes) << "got " << data.data.size() << " of " << bytes.size() << " bytes";
}

// A send stopped by a cancel runs again at its next start; one aborted
// never does, until it is used anew.
TEST(SendStopTest, ACancelEndsAtTheNextStartAnAbortHolds) {
    struct Case {
        const char* name;
        void (*before)(SendStop&);
        bool aborted;
    };
    const Case cases[] = {
        {"cancel", [](SendStop& s) { s.cancel(); }, false},
        {"abort", [](SendStop& s) { s.abort(); }, true},
        {"cancel, then abort", [](SendStop& s) { s.cancel(); s.abort(); }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SendStop stop;
        k.before(stop);
        // Either one wakes a wait at once.
        EXPECT_TRUE(stop.wait(10000));
        EXPECT_EQ(stop.aborted(), k.aborted);
        EXPECT_EQ(stop.cancelled(), !k.aborted);
        stop.rearm();
        EXPECT_EQ(stop.stopping(), k.aborted);
        stop.reset();
        EXPECT_FALSE(stop.stopping());
        EXPECT_FALSE(stop.wait(0));
    }
}

TEST_F(SendTest, FileGoesOutOnAControlAndADataConnection) {
    receiver();
    const std::string bytes = content(3 * kChunkSize + 12345);
    const std::string path = file("report.bin", bytes);
    // Taken before the send: reading the file may move its access time.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const std::uint64_t birth = describeFile(path).creationTime;
    auto c = send(path);
    const TransferRecord& t = c->task();
    expectSucceeded(t);
    EXPECT_EQ(t.percent.load(), 100.0);
    EXPECT_EQ(t.done.load(), bytes.size());
    EXPECT_EQ(t.size.load(), bytes.size());
    EXPECT_EQ(t.direction.load(), Direction::kSending);
    EXPECT_EQ(t.peerAddress.get(), "127.0.0.1");
    EXPECT_EQ(t.peerName.get(), "peer");
    EXPECT_EQ(t.displayPath.get(), path);

    const auto control = fake->control();
    const auto data = fake->data();
    ASSERT_EQ(control.size(), 1u);
    ASSERT_EQ(data.size(), 1u);
    const ReceivedConnection& ctl = control[0];
    EXPECT_EQ(ctl.codes, (Codes{2, 3, 6, 12}));

    FileDescription d;
    d.path = path;
    d.attributes = attr::kFile;
    d.lastWriteTime = toFileTime(st.st_mtim);
    d.lastAccessTime = toFileTime(st.st_atim);
    d.creationTime = birth;
    d.size = bytes.size();
    ASSERT_EQ(ctl.handshakes.size(), 1u);
    EXPECT_EQ(ctl.handshakes[0], controlHandshake(d, TransferMode::kSingleFile, 0));
    EXPECT_EQ(t.keyText.get(), fileKey(d, ownMachineId()));
    ASSERT_EQ(ctl.fileInfos.size(), 1u);
    EXPECT_EQ(ctl.fileInfos[0].file, d);
    EXPECT_EQ(ctl.fileInfos[0].marker, 1);
    EXPECT_EQ(ctl.fileInfos[0].relativeFolder, "");
    EXPECT_EQ(ctl.fileInfos[0].storeAsTemporary, 0);

    expectDataConnection(data[0], ctl, TransferMode::kDataOfSingleFile, RangeRecord::fresh(bytes.size()), bytes);
}

// Files the receiver needs no data for end with command 7 on the control
// connection alone; a data connection opened early for a file the receiver
// holds already ends without a byte.
TEST_F(SendTest, NothingToSendFinishesWithCommand7) {
    const struct {
        const char* name;
        std::size_t size;
        FakeReceiverScript::Stored stored;
    } cases[] = {
        {"empty file", 0, FakeReceiverScript::Stored::kNothing},
        {"whole file already there", 50000, FakeReceiverScript::Stored::kWholeFile},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FakeReceiverScript script;
        script.stored = k.stored;
        receiver(script);
        auto c = send(file(std::string(k.name) + ".bin", content(k.size)));
        expectSucceeded(c->task());
        ASSERT_TRUE(fake->waitForEnded(fake->connections().size()));
        std::vector<ReceivedConnection> spoken;
        for (const ReceivedConnection& r : fake->connections()) {
            if (r.silent())
                EXPECT_TRUE(r.codes.empty() && r.ended);
            else
                spoken.push_back(r);
        }
        ASSERT_EQ(spoken.size(), 1u);
        EXPECT_EQ(spoken[0].codes, (Codes{2, 3, 7}));
        if (k.size == 0) {
            EXPECT_EQ(fake->connections().size(), 1u) << "no data connection for an empty file";
        }
        // No data moved, so no progress figures were computed.
        EXPECT_EQ(c->task().percent.load(), 0.0);
    }
}

// The data connection is opened while the file's description is handed
// over, and used only while a receiver would still wait for its first
// bytes (2 s): when the answer took longer than a second, the data goes on
// a new connection and the early one ends without a byte.
TEST_F(SendTest, AnEarlyDataConnectionOlderThanASecondIsNotUsed) {
    FakeReceiverScript script;
    script.hold = FakeReceiverScript::Hold::kControlHandshakeReply;
    receiver(script);
    const std::string bytes = content(3 * kChunkSize + 5);
    const auto c = makeOutgoing(file("late.bin", bytes), "127.0.0.1", "peer", fake->port(), 5);
    c->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    fake->release();
    ASSERT_TRUE(c->waitEnded(10000));
    ASSERT_TRUE(fake->waitForEnded(3));
    expectSucceeded(c->task());
    const auto all = fake->connections();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].kind(), kControlConnection);
    EXPECT_TRUE(all[1].wire.empty() && all[1].data.empty()) << "the early connection was used";
    EXPECT_EQ(all[2].kind(), kDataConnection);
    EXPECT_TRUE(all[2].data == bytes) << all[2].data.size() << " bytes of " << bytes.size();
}

TEST_F(SendTest, ResumeSendsOnlyTheRestFromTheStoredOffset) {
    const std::string bytes = content(10 * kChunkSize + 7);
    const std::uint64_t stored = 4 * kChunkSize + 100;
    FakeReceiverScript script;
    script.stored = FakeReceiverScript::Stored::kPart;
    script.storedBytes = stored;
    receiver(script);
    auto c = send(file("big.bin", bytes));
    const TransferRecord& t = c->task();
    expectSucceeded(t);
    EXPECT_EQ(t.done.load(), bytes.size());
    EXPECT_EQ(t.startOffset.load(), stored);
    EXPECT_EQ(t.percent.load(), 100.0);
    const auto control = fake->control();
    const auto data = fake->data();
    ASSERT_EQ(control.size(), 1u);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(control[0].codes, (Codes{2, 3, 6, 12}));
    expectDataConnection(data[0], control[0], TransferMode::kDataOfSingleFile, RangeRecord{0, bytes.size(), stored, 1, 1},
                         bytes.substr(stored));
}

TEST_F(SendTest, FolderSendsEveryFileWithItsRelativeFolder) {
    receiver();
    const fs::path top = dir.path() / "photos";
    const std::vector<std::pair<std::string, std::string>> files = {
        // In the order of the walk: names sorted, files of a folder and its
        // sub-folders as they come.
        {".hidden/d.txt", "photos\\.hidden"},
        {"a.txt", "photos\\"},
        {"sub/b.txt", "photos\\sub"},
        {"sub/deeper/c.bin", "photos\\sub\\deeper"},
    };
    std::uint64_t total = 0;
    std::vector<std::string> contents;
    for (std::size_t i = 0; i < files.size(); ++i) {
        contents.push_back(content(1000 + i * kChunkSize));
        total += contents.back().size();
        dir.write("photos/" + files[i].first, contents.back());
    }
    fs::create_directories(top / "emptysub");

    auto c = send(top.string() + "/");
    const TransferRecord& t = c->task();
    expectSucceeded(t);
    EXPECT_EQ(t.filesDone.load(), files.size());
    EXPECT_EQ(t.bytesDone.load(), total);
    EXPECT_EQ(t.mode.load(), TransferMode::kFolder);

    const auto folders = fake->folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].codes, (Codes{9}));
    EXPECT_EQ(folders[0].folder->isFolder, 1);
    EXPECT_EQ(folders[0].folder->localPath, top.string() + "/");
    EXPECT_EQ(folders[0].folder->folderName, "photos\\");
    EXPECT_EQ(folders[0].folderStatus, static_cast<std::int32_t>(files.size()));

    const auto control = fake->control();
    const auto data = fake->data();
    ASSERT_EQ(control.size(), files.size());
    ASSERT_EQ(data.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].first);
        const ReceivedConnection& ctl = control[i];
        const std::string path = (top / files[i].first).string();
        EXPECT_EQ(ctl.codes, (Codes{2, 3, 6, 12}));
        ASSERT_EQ(ctl.fileInfos.size(), 1u);
        EXPECT_EQ(ctl.fileInfos[0].file.path, path);
        EXPECT_EQ(ctl.fileInfos[0].relativeFolder, files[i].second);
        EXPECT_EQ(ctl.handshakes.at(0), controlHandshake(ctl.fileInfos[0].file, TransferMode::kFileInFolder, 77));
        const auto match = std::find_if(data.begin(), data.end(), [&](const ReceivedConnection& d) {
            return d.handshakes.at(0).connectionKey == ctl.connectionKey;
        });
        ASSERT_NE(match, data.end());
        expectDataConnection(*match, ctl, TransferMode::kDataOfFileInFolder, RangeRecord::fresh(contents[i].size()),
                             contents[i]);
    }
}

TEST_F(SendTest, FolderFollowsLinksOnceAndNamesWhatItSkips) {
    receiver();
    const fs::path top = dir.path() / "withlinks";
    const fs::path outside = dir.path() / "outside";
    dir.write("withlinks/plain.txt", "p");
    dir.write("outside/target.txt", "tt");
    dir.write("outside/inner/deep.txt", "ddd");
    fs::create_symlink(outside / "target.txt", top / "filelink");
    fs::create_symlink(outside / "inner", top / "dirlink");
    fs::create_symlink(top, top / "loop");                 // back to the top
    fs::create_symlink(outside / "inner", top / "again");  // the same folder twice
    fs::create_symlink(dir.path() / "gone", top / "broken");
    ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);

    auto c = send(top.string());
    const TransferRecord& t = c->task();
    expectSucceeded(t);

    // Walk order: again, broken, dirlink, filelink, loop, pipe, plain.txt.
    std::vector<std::pair<std::string, std::string>> sent;
    for (const ReceivedConnection& ctl : fake->control())
        sent.emplace_back(ctl.fileInfos.at(0).relativeFolder, fs::path(ctl.fileInfos.at(0).file.path).filename());
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                        {"withlinks\\again", "deep.txt"}, {"withlinks\\", "filelink"}, {"withlinks\\", "plain.txt"}}));
    std::vector<std::string> data;
    for (const ReceivedConnection& d : fake->data())
        data.push_back(d.data);
    EXPECT_EQ(data, (std::vector<std::string>{"ddd", "tt", "p"}));
    EXPECT_EQ(fake->folders().at(0).folderStatus, 3);
    EXPECT_EQ(t.filesDone.load(), 3u);

    const std::vector<SkippedEntry> skipped = t.skipped.get();
    std::vector<std::string> names;
    for (const SkippedEntry& e : skipped) {
        names.push_back(fs::path(e.path).filename().string());
        EXPECT_FALSE(e.reason.empty()) << e.path;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"broken", "dirlink", "loop", "pipe"}));
    EXPECT_EQ(skipped.at(3).reason, "named pipe");
}

TEST_F(SendTest, EmptyFolderSendsStatusMinus3) {
    receiver();
    const fs::path top = dir.path() / "nothing";
    fs::create_directories(top);
    auto c = send(top.string());
    expectSucceeded(c->task());
    const auto all = fake->connections();
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(all[0].folder);
    EXPECT_EQ(all[0].folder->folderName, "nothing\\");
    EXPECT_EQ(all[0].folderStatus, folder_status::kEmpty);
}

TEST_F(SendTest, NamesGoOutAsGb18030) {
    receiver();
    const std::string bytes = content(5000);
    const fs::path top = dir.path() / "数据";
    dir.write("数据/报告.txt", bytes);
    auto c = send(top.string());
    expectSucceeded(c->task());

    const std::string folderName = "\xca\xfd\xbe\xdd\\";  // 数据 and a backslash
    const std::string fileName = "\xb1\xa8\xb8\xe6.txt";  // 报告.txt
    const auto folders = fake->folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_NE(folders[0].wire.find(folderName), std::string::npos);
    const auto control = fake->control();
    ASSERT_EQ(control.size(), 1u);
    const std::string& wire = control[0].wire;
    EXPECT_NE(wire.find(toGb18030(dir.str()) + "/\xca\xfd\xbe\xdd/" + fileName), std::string::npos);
    EXPECT_NE(wire.find(folderName), std::string::npos);  // the relative folder
    EXPECT_EQ(wire.find("报告"), std::string::npos);      // no UTF-8 on the wire
    EXPECT_EQ(fake->data().at(0).data, bytes);
}

TEST_F(SendTest, LongPathLosesLeadingFoldersButKeepsTheName) {
    receiver();
    std::string relative;
    for (int i = 0; i < 6; ++i)
        relative += std::string(45, static_cast<char>('a' + i)) + "/";
    const std::string name = std::string(70, 'n') + ".bin";
    const std::string bytes = content(2 * kChunkSize);
    const std::string path = file(relative + name, bytes);
    ASSERT_GT(path.size(), 255u);
    auto c = send(path);
    expectSucceeded(c->task());
    const auto control = fake->control();
    ASSERT_EQ(control.size(), 1u);
    const std::string wirePath = control[0].fileInfos.at(0).file.path;
    EXPECT_LT(toGb18030(wirePath).size(), FileDescription::kPathField);
    EXPECT_TRUE(wirePath.ends_with("/" + name)) << wirePath;
    EXPECT_TRUE(path.ends_with(wirePath)) << wirePath;
    // The bytes come from the file itself, not from the shortened path.
    EXPECT_EQ(fake->data().at(0).data, bytes);
}

TEST_F(SendTest, PathsThatAreNoFileOrFolderAreRefused) {
    receiver();
    const std::string fifo = (dir.path() / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {(dir.path() / "missing.txt").string(), fifo}) {
        SCOPED_TRACE(path);
        auto c = makeOutgoing(path, "127.0.0.1", "peer", fake->port(), kControlTimeout);
        EXPECT_FALSE(c->start());
        EXPECT_TRUE(c->waitEnded(0));
        expectFailed(c->task(), send_text::kUnsupportedType, ErrorLevel::kFailed);
    }
    EXPECT_TRUE(fake->connections().empty());
}

TEST_F(SendTest, NothingListeningGivesTheSocketFailure) {
    const std::uint16_t port = test::closedLoopbackPort();
    const std::string path = file("a.txt", "abc");
    auto single = start(path, port);
    ASSERT_TRUE(single->waitEnded(10000));
    EXPECT_EQ(single->task().errorLevel.load(), ErrorLevel::kFailed);
    EXPECT_NE(single->task().message.get().find("Connection refused"), std::string::npos)
        << single->task().message.get();

    auto folder = start(dir.str(), port);
    ASSERT_TRUE(folder->waitEnded(10000));
    expectFailed(folder->task(), send_text::kFolderConnect, ErrorLevel::kSystem);
}

// A folder that only keeps what its file tells it.
class RecordingFolder : public SendingFolder {
public:
    std::mutex mutex;
    std::vector<FileNews> progressed;
    std::vector<FileNews> ended;
    std::vector<std::size_t> slots;

    void fileProgressed(std::size_t slot, const FileNews& news) override {
        std::lock_guard lock(mutex);
        progressed.push_back(news);
        slots.push_back(slot);
    }
    void fileEnded(std::size_t slot, const FileNews& news) override {
        std::lock_guard lock(mutex);
        ended.push_back(news);
        slots.push_back(slot);
    }
    bool takeEarlyConnection(SendingSocket&) override { return false; }
    void fileNearItsEnd() override {}
};

// A file of a folder is shown by its folder only through what it tells: its
// path and size before it goes out, and one end with its outcome.
TEST_F(SendTest, AFileOfAFolderTellsItsFolderOnceHowItEnded) {
    receiver();
    const std::string bytes = content(2 * kChunkSize + 7);
    const std::string path = file("album/one.bin", bytes);
    struct Case {
        const char* name;
        std::uint16_t port;
        ErrorLevel outcome;
    };
    const Case cases[] = {
        {"arrives", fake->port(), ErrorLevel::kNone},
        {"nothing listening", test::closedLoopbackPort(), ErrorLevel::kFailed},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RecordingFolder folder;
        {
            OutgoingFile f(folder, 3, "127.0.0.1", "peer", k.port, kControlTimeout, true);
            OutgoingFile::Place place;
            place.localFolder = (dir.path() / "album").string();
            place.wireFolder = "album\\";
            place.mode = TransferMode::kFolder;
            ASSERT_TRUE(f.sendInFolder(path, place));
            ASSERT_TRUE(f.waitEnded(10000));
        }
        std::lock_guard lock(folder.mutex);
        ASSERT_FALSE(folder.progressed.empty());
        EXPECT_EQ(folder.progressed.front().display, path);
        EXPECT_EQ(folder.progressed.front().size, bytes.size());
        EXPECT_FALSE(folder.progressed.front().ended);
        ASSERT_EQ(folder.ended.size(), 1u);
        const FileNews& last = folder.ended.front();
        EXPECT_TRUE(last.ended);
        EXPECT_EQ(last.outcome, k.outcome) << last.message;
        EXPECT_EQ(last.display, path);
        EXPECT_EQ(last.message.empty(), k.outcome == ErrorLevel::kNone) << last.message;
        if (k.outcome == ErrorLevel::kNone) {
            EXPECT_EQ(last.delivered, bytes.size());
            EXPECT_EQ(last.learnedVersion, kProtocolVersion);
        }
        for (std::size_t slot : folder.slots)
            EXPECT_EQ(slot, 3u);
    }
    EXPECT_EQ(fake->control().size(), 1u);
}

// What a receiver can do wrong, and the message each leaves on the task.
TEST_F(SendTest, PeerFailuresAreRecorded) {
    struct Case {
        const char* name;
        FakeReceiverScript script;
        std::string message;
        Codes controlCodes;
        std::size_t chunks = 64;
    };
    auto script = [](auto change) {
        FakeReceiverScript s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"control handshake refused", script([](auto& s) { s.refuseHandshakeKind = kControlConnection; }), send_text::kControlHandshake, {2}},
        {"bad echo of 2", script([](auto& s) { s.badEchoFor = 2; }), send_text::kControlHandshake, {2}},
        {"bad echo of 3", script([](auto& s) { s.badEchoFor = 3; }), send_text::kControlFileInfo, {2, 3}},
        {"data handshake refused", script([](auto& s) { s.refuseHandshakeKind = kDataConnection; }), send_text::kDataHandshake, {2, 3, 6}},
        {"bad echo of 4", script([](auto& s) { s.badEchoFor = 4; }), send_text::kDataFileInfo, {2, 3, 6}},
        {"bad echo of 1", script([](auto& s) { s.badEchoFor = 1; }), send_text::kBlockRequest, {2, 3, 6}},
        {"cannot store", script([](auto& s) { s.cannotStore = true; }), "服务器错误，可能是没有空间", {2, 3, 6}},
        {"unknown block reply", script([](auto& s) { s.blockReply = BlockReply{1, 3}; }), "接收的控制信息无法识别", {2, 3, 6}},
        {"no block reply", script([](auto& s) { s.closeInsteadOfBlockReply = true; }), "接收控制信息失败", {2, 3, 6}},
        // Far more than the socket buffers hold, so the sender is still
        // sending when the reset comes.
        {"reset mid-transfer", script([](auto& s) { s.resetAfterBytes = 3 * kChunkSize; }), "对方取消接收", {2, 3, 6}, 800},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        receiver(k.script);
        auto c = send(file(std::to_string(k.chunks) + ".bin", content(k.chunks * kChunkSize)));
        expectFailed(c->task(), k.message, ErrorLevel::kFailed);
        // The first connection is the control connection.
        EXPECT_EQ(fake->connections().at(0).codes, k.controlCodes);
    }
}

// The data connection cannot be opened: the file has not arrived, and the
// task must say so rather than end as if it had.
TEST_F(SendTest, DataConnectionThatCannotConnectFailsTheFile) {
    FakeReceiverScript script;
    script.acceptLimit = 2;  // the capability question and the control connection
    receiver(script);
    auto c = send(file("a.bin", content(kChunkSize)));
    const TransferRecord& t = c->task();
    EXPECT_EQ(t.errorLevel.load(), ErrorLevel::kFailed);
    EXPECT_NE(t.message.get().find("Connection refused"), std::string::npos) << t.message.get();
    ASSERT_EQ(fake->connections().size(), 1u);
    EXPECT_EQ(fake->connections()[0].codes, (Codes{2, 3}));
}

// A source that shrinks while it is sent ends the data connection early
// without an error of its own; the file must not wait for it forever.
TEST_F(SendTest, SourceThatShrinksEndsWithAnError) {
    FakeReceiverScript script;
    script.hold = FakeReceiverScript::Hold::kBlockReply;
    receiver(script);
    const std::string path = file("shrinking.bin", content(8 * kChunkSize));
    auto c = start(path);
    ASSERT_TRUE(fake->waitFor([](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const ReceivedConnection& r) { return r.blockHeader.has_value(); });
    }));
    fs::resize_file(path, 3 * kChunkSize);
    fake->release();
    ASSERT_TRUE(c->waitEnded(10000));
    expectFailed(c->task(), send_text::kDataEndedEarly, ErrorLevel::kFailed);
    ASSERT_TRUE(fake->waitForEnded(2));
    EXPECT_EQ(fake->control().at(0).codes, (Codes{2, 3, 6}));
    EXPECT_EQ(fake->data().at(0).data.size(), 3u * kChunkSize);
}

// Conditions for waitFor; as plain functions they also fit the function pointer in the table
// below. A recorded handshake need not have been answered.
bool hasHandshake(const std::vector<ReceivedConnection>& all) {
    return std::any_of(all.begin(), all.end(), [](const ReceivedConnection& r) { return !r.handshakes.empty(); });
}
bool hasBlockHeader(const std::vector<ReceivedConnection>& all) {
    return std::any_of(all.begin(), all.end(), [](const ReceivedConnection& r) { return r.blockHeader.has_value(); });
}

// Cancelling a folder: the receiver is told (-2) only by a peer that has
// answered a handshake of this folder.
TEST_F(SendTest, CancelledFolderSendsMinus2OnlyAfterAHandshake) {
    const struct {
        const char* name;
        FakeReceiverScript::Hold hold;
        bool (*reached)(const std::vector<ReceivedConnection>&);
        std::optional<std::int32_t> status;
    } cases[] = {
        {"while the first handshake is unanswered", FakeReceiverScript::Hold::kControlHandshakeReply, hasHandshake,
         std::nullopt},
        {"during the first file's data", FakeReceiverScript::Hold::kBlockReply, hasBlockHeader,
         folder_status::kCancelled},
    };
    dir.write("album/1.bin", content(4 * kChunkSize));
    dir.write("album/2.bin", content(4 * kChunkSize));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        FakeReceiverScript script;
        script.hold = k.hold;
        receiver(script);
        auto c = start((dir.path() / "album").string());
        ASSERT_TRUE(fake->waitFor(k.reached));
        c->cancel();
        ASSERT_TRUE(c->waitEnded(10000));
        expectFailed(c->task(), send_text::kSendCancelled, ErrorLevel::kCancelled);
        EXPECT_EQ(c->task().filesDone.load(), 0u);
        fake->release();
        ASSERT_TRUE(fake->waitForEnded(fake->connections().size()));
        const auto folders = fake->folders();
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_EQ(folders[0].folderStatus, k.status);
        // The second file was never offered.
        EXPECT_EQ(fake->control().size(), 1u);
    }
}

TEST_F(SendTest, CancelledFileStopsItsDataConnection) {
    FakeReceiverScript script;
    script.hold = FakeReceiverScript::Hold::kBlockReply;
    receiver(script);
    auto c = start(file("movie.bin", content(16 * kChunkSize)));
    ASSERT_TRUE(fake->waitFor(hasBlockHeader));
    c->cancel();
    ASSERT_TRUE(c->waitEnded(10000));
    expectFailed(c->task(), send_text::kUserCancelled, ErrorLevel::kCancelled);
    fake->release();
    ASSERT_TRUE(fake->waitForEnded(2));
    EXPECT_EQ(fake->control().at(0).codes, (Codes{2, 3, 6}));
    EXPECT_EQ(fake->data().at(0).data, "");
}

// Each file of a folder is waited for by events, not by fixed periods.
TEST_F(SendTest, FolderOfSmallFilesIsNotPacedByPollPeriods) {
    receiver();
    constexpr int kFiles = 30;
    for (int i = 0; i < kFiles; ++i)
        dir.write("many/f" + std::to_string(i), content(100));
    const auto begin = std::chrono::steady_clock::now();
    auto c = send((dir.path() / "many").string());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    expectSucceeded(c->task());
    EXPECT_EQ(fake->folders().at(0).folderStatus, kFiles);
    // With a 200 ms and a 300 ms period per file this would take over 6 s.
    EXPECT_LT(ms, 3000);
}

TEST_F(SendTest, DestroyingAClientStopsItSilently) {
    FakeReceiverScript script;
    script.hold = FakeReceiverScript::Hold::kBlockReply;
    receiver(script);
    auto c = start(file("x.bin", content(4 * kChunkSize)));
    ASSERT_TRUE(fake->waitFor(hasBlockHeader));
    const int live = OutgoingSend::liveClients();
    const auto begin = std::chrono::steady_clock::now();
    c.reset();  // the data thread is blocked reading the block reply
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kControlTimeout * 1000 / 2));
    EXPECT_EQ(OutgoingSend::liveClients(), live - 2);  // the file client and its data client
}

TEST(OwnMachineId, IsTheOwnRecordsIdentityWhenAHostListIsLoaded) {
    HostTable& table = hostTable();
    auto guard = table.lock();
    HostItem* before = table.ownItem();
    HostItem own = test::makeOwnHost("M_OWN_RECORD", "");
    table.setOwnItem(&own);
    EXPECT_EQ(ownMachineId(), "M_OWN_RECORD");
    table.setOwnItem(before);
    EXPECT_EQ(ownMachineId(), ownIdentity(OwnHostSource::thisMachine()).cGuid);
}

TEST(NormalizeSendPath, UrlPrefixAndDoubledSlashes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/home/a/report.doc", "/home/a/report.doc"},
        {"file:///home/a/report.doc", "/home/a/report.doc"},
        {"file:/home/a", "/home/a"},
        {"//home//a///b/", "/home/a/b/"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(normalizeSendPath(k.in), k.out);
}

}  // namespace
}  // namespace velumo
