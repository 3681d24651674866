// The receiving service in this process, on a listener at a free loopback
// port, driven by the step-by-step sending client.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "platform/encoding.h"
#include "receive_fixture.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::FileSender;
using test::FolderSender;
using test::ProtocolClient;
using test::randomBytes;
using test::treeOf;
using Clock = std::chrono::steady_clock;

// Tests here count on starting with an empty save folder and task table: they compare the whole of
// treeOf(save()) or expect table.find(1) to be null. A test that loops over cases therefore has to
// clear the observer and, where it matters, the save folder by itself.
class ReceiveServiceTest : public test::ReceiveFixture {};

TEST_F(ReceiveServiceTest, SingleFileArrivesAndKeepsItsRow) {
    const auto o = test::offer("C:\\Users\\me\\report.txt", randomBytes(300000, 1));
    const auto sent = test::sendFile(port(), o);
    ASSERT_TRUE(sent.ok) << sent.failedStep;
    // Nothing of the file was stored before, so the sender had to deliver the content. The two
    // command 7 tests below cover the opposite answer.
    EXPECT_FALSE(sent.haveAll);

    TransferRecord* control = finishedOk(sent.controlTaskId);
    ASSERT_TRUE(control);
    EXPECT_EQ(test::readFile(save() + "report.txt"), o.content);
    EXPECT_EQ(control->finishedAsPath.get(), save() + "report.txt");
    EXPECT_EQ(control->displayPath.get(), save() + "report.txt");
    EXPECT_EQ(control->peerAddress.get(), "127.0.0.1");
    EXPECT_EQ(control->size.load(), o.content.size());
    EXPECT_EQ(control->done.load(), o.content.size());
    EXPECT_EQ(control->percent.load(), 100.0);
    EXPECT_EQ(control->direction.load(), Direction::kReceiving);
    // One transfer uses two tasks, one for the control and one for the data connection, but only
    // the control task may be announced as a row.
    EXPECT_EQ(announced(), std::vector<std::int32_t>{sent.controlTaskId});
    // Its row is told the same, and ends there.
    const auto row = endReport(sent.controlTaskId);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->ended);
    EXPECT_EQ(row->outcome, ErrorLevel::kNone);
    EXPECT_EQ(row->paths.finishedAs, save() + "report.txt");
    EXPECT_EQ(row->paths.display, save() + "report.txt");
    EXPECT_EQ(row->progress.done, o.content.size());
    EXPECT_EQ(row->progress.percent, 100.0);
    // The data connection's task is given back, nothing is left over.
    EXPECT_TRUE(eventually([&] { return table.find(sent.dataTaskId)->slotState.load() == SlotState::kFree; }));
    // The whole tree is compared, so a partial file left beside the finished one would fail here
    // too.
    EXPECT_EQ(treeOf(save()), std::set<std::string>{"report.txt"});
}

TEST_F(ReceiveServiceTest, ResetInTheMiddleLeavesAPartialFileTheNextOfferResumes) {
    const std::size_t size = 3 * 1024 * 1024;
    const auto o = test::offer("C:\\data\\movie.bin", randomBytes(size, 2));
    // The 1500000 bytes sent below must cover this batch, or the wait for it would time out. The
    // second transfer must later resume at exactly this offset, so bytes received beyond the
    // stored batch are sent again.
    const std::uint64_t firstBatch = 26 * kChunkSize;
    {
        FileSender s(port(), o);
        // The steps depend on each other: the control connection brings the resume reply and the
        // connection key, the data connection presents that key, and data may flow only after the
        // wait command has been answered.
        ASSERT_TRUE(s.openControl());
        EXPECT_EQ(s.resume.reply.count, 0);
        ASSERT_TRUE(s.openData());
        ASSERT_TRUE(s.waitCommand());
        ASSERT_TRUE(s.sendData(1500000));
        // Once the first batch is on disk, the sender dies.
        std::ifstream in;
        // Both conditions are needed. The partial file already has its full length plus a 32-byte
        // trailer, 3145728 + 32 = 3145760, while only 1500000 bytes were sent, so its length says
        // nothing about the data stored. The overload with an error code returns a value instead
        // of throwing while the file does not exist yet, which keeps the polling going.
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            return fs::file_size(partialOf(o, "movie.bin"), ec) == size + 32 &&
                   table.find(s.dataTaskId)->blockHeader.get().range.stored >= firstBatch;
        }));
        s.data.reset();
        s.control.reset();
        TransferRecord* control = ended(s.controlReply.taskId);
        ASSERT_TRUE(control);
        EXPECT_EQ(control->errorLevel.load(), ErrorLevel::kFailed);
        EXPECT_TRUE(control->message.get().starts_with("对方取消了发送  或者")) << control->message.get();
        // A final path is recorded only for a file that got its final name, so a broken transfer
        // must leave this empty.
        EXPECT_TRUE(control->finishedAsPath.empty());
    }
    EXPECT_FALSE(fs::exists(save() + "movie.bin"));

    const auto again = test::sendFile(port(), o);
    ASSERT_TRUE(again.ok) << again.failedStep;
    // The third field is the number of bytes stored. It comes from the partial file the first
    // transfer left behind, since that transfer's connections are gone by now.
    EXPECT_EQ(again.resumedFrom, (RangeRecord{0, size, firstBatch, 1, 1}));
    TransferRecord* control = finishedOk(again.controlTaskId);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->startOffset.load(), firstBatch);
    // Only the rest crosses the second data connection. Counting the bytes there proves a real
    // resume, which the content check below could not tell from a full second transfer.
    EXPECT_EQ(table.find(again.dataTaskId)->connectionProgress.bytes.load(), size - firstBatch);
    EXPECT_EQ(test::readFile(save() + "movie.bin"), o.content);
    EXPECT_EQ(treeOf(save()), std::set<std::string>{"movie.bin"});
}

// A file of 0 bytes has nothing missing, so the service answers have-all at once, although no
// partial file was there to resume from. The row must still reach 100 percent, where done divided
// by size would be 0 / 0.
TEST_F(ReceiveServiceTest, EmptyFileIsFinishedByCommand7WithoutData) {
    const auto sent = test::sendFile(port(), test::offer("C:\\x\\empty.txt", ""));
    ASSERT_TRUE(sent.ok) << sent.failedStep;
    EXPECT_TRUE(sent.haveAll);
    EXPECT_EQ(sent.resumedFrom, RangeRecord{});
    TransferRecord* control = finishedOk(sent.controlTaskId);
    ASSERT_TRUE(control);
    EXPECT_EQ(fs::file_size(save() + "empty.txt"), 0u);
    EXPECT_EQ(control->finishedAsPath.get(), save() + "empty.txt");
    EXPECT_EQ(control->percent.load(), 100.0);
    EXPECT_EQ(treeOf(save()), std::set<std::string>{"empty.txt"});
}

TEST_F(ReceiveServiceTest, CompletePartialFileIsFinishedByCommand7) {
    const auto o = test::offer("C:\\x\\done.bin", randomBytes(5000, 4));
    fs::create_directories(save());
    // A partial file is the content followed by its encoded range record. This one says that 5000
    // of 5000 bytes are stored, the state left when a sender disappears after the last byte but
    // before the file got its final name.
    const auto trailer = RangeRecord{0, 5000, 5000, 1, 1}.encode();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the service looks at it. The trailer is built with an explicit length because its
    // bytes may contain zeros.
    std::ofstream(partialOf(o, "done.bin"), std::ios::binary)
        << o.content << std::string(reinterpret_cast<const char*>(trailer.data()), trailer.size());
    const auto sent = test::sendFile(port(), o);
    ASSERT_TRUE(sent.ok) << sent.failedStep;
    EXPECT_TRUE(sent.haveAll);
    ASSERT_TRUE(finishedOk(sent.controlTaskId));
    EXPECT_EQ(test::readFile(save() + "done.bin"), o.content);  // trailer trimmed
    EXPECT_EQ(treeOf(save()), std::set<std::string>{"done.bin"});
}

// The final name is held by a Unix socket. Such a name cannot be opened for reading and so counts
// as free when the name is chosen, but the move onto it, which never replaces anything, then
// fails.
TEST_F(ReceiveServiceTest, FinalNameThatCannotBeTakenReportsTheRename) {
    fs::create_directories(save());
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string held = save() + "held.txt";
    // The path must be shorter than the array, not equal to it, so that strcpy has room for the
    // terminating zero.
    ASSERT_LT(held.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, held.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto o = test::offer("C:\\x\\held.txt", "content");
    const auto sent = test::sendFile(port(), o);
    ::close(sock);
    // The sender has done its part by the time the rename fails, so its side reports success and
    // the failure shows only in the receiver's row.
    ASSERT_TRUE(sent.ok);
    TransferRecord* control = ended(sent.controlTaskId);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->message.get(), "重命名失败,文件是否在使用中?");
    // The received content is kept under its partial name, so a failed rename loses no data.
    EXPECT_TRUE(fs::exists(partialOf(o, "held.txt")));
}

TEST_F(ReceiveServiceTest, FolderWithASubFolder) {
    FolderSender folder(port(), "photos");
    ASSERT_GT(folder.taskId, 0);
    const std::string a = randomBytes(70000, 5), b = randomBytes(1000, 6);
    const auto first = folder.file(port(), "", "a.jpg", a);
    // The sub folder is given with its leading backslash, as a path below the folder being sent.
    // It has to come out as photos/2020, which means the service creates that level itself.
    const auto second = folder.file(port(), "\\2020", "b.jpg", b);
    ASSERT_TRUE(first.ok && second.ok);
    // The status goes out after both files are through and equals their number, 2. The folder's
    // task adds up its files: 2 done and 70000 + 1000 = 71000 bytes.
    ASSERT_TRUE(folder.client.folderStatus(2));

    TransferRecord* task = finishedOk(folder.taskId);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->filesDone.load(), 2u);
    EXPECT_EQ(task->bytesDone.load(), a.size() + b.size());
    EXPECT_EQ(task->percent.load(), 100.0);
    EXPECT_EQ(task->targetFolder.get(), save() + "photos/");
    EXPECT_EQ(test::readFile(save() + "photos/a.jpg"), a);
    EXPECT_EQ(test::readFile(save() + "photos/2020/b.jpg"), b);
    EXPECT_EQ(treeOf(save()), (std::set<std::string>{"photos", "photos/a.jpg", "photos/2020",
                                                     "photos/2020/b.jpg"}));
    // One row, the folder's; the files' tasks are given back.
    EXPECT_EQ(announced(), std::vector<std::int32_t>{folder.taskId});
    for (const auto id : {first.controlTaskId, second.controlTaskId, first.dataTaskId, second.dataTaskId})
        EXPECT_TRUE(eventually([&] { return table.find(id)->slotState.load() == SlotState::kFree; })) << id;
}

TEST_F(ReceiveServiceTest, FolderStatusOutcomes) {
    struct Case {
        std::int32_t status;
        const char* message;  // empty: success
    };
    // Of these statuses only -3 ends the folder as a success, with no message. The other three end
    // it with the sender's reason, and each must reach both the task and its row.
    const Case cases[] = {{-3, ""}, {-2, "对方取消了发送"}, {-1, "对方停止了发送"}, {-7, "对方暂停了发送"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        observer.clear();
        // The successful case runs first and creates the folder. Without this removal the check at
        // the end of the loop would find it in the later cases and fail.
        fs::remove_all(save());
        FolderSender folder(port(), "empty");
        ASSERT_TRUE(folder.client.folderStatus(c.status));
        TransferRecord* task = ended(folder.taskId);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->message.get(), c.message);
        // The flag says that the task is over, not that it went well, so it is 1 for the
        // cancelled, stopped and paused cases as well.
        EXPECT_EQ(task->finished.load(), 1);
        const auto row = endReport(folder.taskId);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->message, c.message);
        EXPECT_TRUE(row->folder);
        EXPECT_EQ(fs::is_directory(save() + "empty"), c.status == -3);
    }
}

TEST_F(ReceiveServiceTest, FolderConnectionEndedWithoutStatusKeepsAFailedRow) {
    // An orderly close reaches the reader as end of stream, a reset as a socket error. Both ways
    // must lead to the same failed row, so that a folder whose sender vanished does not stay open.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        observer.clear();
        FolderSender folder(port(), "gone");
        if (reset)
            folder.client.reset();
        else
            folder.client.close();
        TransferRecord* task = ended(folder.taskId);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->message.get(), "对方中断");
        const auto row = endReport(folder.taskId);  // its row ends failed
        ASSERT_TRUE(row);
        EXPECT_EQ(row->outcome, ErrorLevel::kFailed);
        EXPECT_EQ(row->message, "对方中断");
    }
}

TEST_F(ReceiveServiceTest, RefusedHandshakes) {
    // A control connection that stays open, whose key a data handshake may present.
    FileSender open(port(), test::offer("C:\\x\\open.txt", "0123456789"));
    ASSERT_TRUE(open.openControl());

    struct Case {
        const char* what;
        std::int32_t kind;
        std::string key;
    };
    // Each handshake breaks one rule: a data connection must present a key, the key must be one
    // the service gave out, and a control connection must not carry a key, not even a valid one.
    const Case cases[] = {
        {"data handshake without a key", kDataConnection, ""},
        {"data handshake with an unknown key", kDataConnection, "0123456789abcdef"},
        {"control handshake with a key", kControlConnection, open.controlReply.connectionKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProtocolClient client;
        ASSERT_TRUE(client.connect(port()));
        Handshake h = open.controlHandshake();
        h.kind = c.kind;
        h.connectionKey = c.key;
        // The mode is matched to the kind, and the task id below is that of a live control task.
        // That leaves the key as the reason for the refusal, and shows that knowing the task id is
        // not enough to join a transfer.
        h.mode = c.kind == kDataConnection ? TransferMode::kDataOfSingleFile : TransferMode::kSingleFile;
        h.referenceTaskId = open.controlReply.taskId;
        const auto reply = client.handshake(h);
        ASSERT_TRUE(reply);
        // A refused peer first gets a reply that says so and then the close, so it can tell a
        // refusal from a broken connection.
        EXPECT_EQ(reply->status, kHandshakeRefused);
        EXPECT_TRUE(client.endedByPeer());
    }
    // The open control connection was never linked to any of them.
    EXPECT_EQ(table.find(open.controlReply.taskId)->linkedTask.load(), nullptr);
    // And the right key still works.
    ASSERT_TRUE(open.openData());
    ASSERT_TRUE(open.waitCommand());
    ASSERT_TRUE(open.sendData());
    open.finishControl();
    ASSERT_TRUE(finishedOk(open.controlReply.taskId));
    EXPECT_EQ(test::readFile(save() + "open.txt"), "0123456789");
}

TEST_F(ReceiveServiceTest, ProbeIsAnsweredWithoutATask) {
    ProtocolClient client;
    ASSERT_TRUE(client.connect(port()));
    EXPECT_EQ(client.probe(), command::kProbeAnswer);
    EXPECT_TRUE(client.endedByPeer());
    // No record under id 1 is taken as the sign that the connection never created a task.
    EXPECT_EQ(table.find(1), nullptr);
}

TEST_F(ReceiveServiceTest, CapabilityQuestionGetsSixteenBytesThenTheClose) {
    ProtocolClient client;
    ASSERT_TRUE(client.connect(port()));
    ASSERT_TRUE(client.sendInt(command::kCapabilities));
    std::vector<std::int32_t> answer;
    // Four integers of 4 bytes make up the 16 bytes. A missing one ends the test with its index,
    // and the close is checked only after all four have been read.
    for (int i = 0; i < 4; ++i) {
        const auto v = client.readInt();
        ASSERT_TRUE(v) << "field " << i;
        answer.push_back(*v);
    }
    // Files in flight (1), announce datagrams (2), stored confirmation (8).
    EXPECT_EQ(answer, (std::vector<std::int32_t>{11251, 1 | 2 | 8, 32, 0}));
    EXPECT_TRUE(client.endedByPeer());
    EXPECT_EQ(table.find(1), nullptr);
}

TEST_F(ReceiveServiceTest, TextMessages) {
    struct Case {
        const char* what;
        std::int32_t length;
        std::string bytes;
        std::string shown;
    };
    // The length on the wire counts GB18030 bytes. This text has 18 of them, 2 for each Chinese
    // character, against 20 in UTF-8. The markup in it must come through unchanged.
    const std::string gb = toGb18030("你好, <b>world</b>");
    const std::string outOfRange = "<font color=red><i>系统提示:超出可接收长度范围</i></font>";
    // A text whose length is out of range is replaced by a notice and its bytes are not waited
    // for. The third case announces 104857600 bytes but sends 3, so a service that tried to read
    // them all would never answer.
    const Case cases[] = {
        {"a text", static_cast<std::int32_t>(gb.size()), gb, "你好, <b>world</b>"},
        {"length 0", 0, "", outOfRange},
        {"length past the limit, text not read", 104857600, "abc", outOfRange},
        {"negative length", -1, "", outOfRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        observer.clear();
        ProtocolClient client;
        ASSERT_TRUE(client.connect(port()));
        // The sender gets the same answer whether its text was shown or replaced, so only the
        // receiving side learns of a bad length.
        EXPECT_EQ(client.text(c.length, c.bytes), command::kTextAnswer);
        EXPECT_TRUE(client.endedByPeer());
        const auto seen = ownerEvents();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, test::OwnerEvent::kText);
        EXPECT_EQ(seen[0].a, "127.0.0.1");
        EXPECT_EQ(seen[0].b, c.shown);
    }
    EXPECT_EQ(table.find(1), nullptr);
}

TEST_F(ReceiveServiceTest, NamesFromTheWireNeverLeaveTheSaveFolder) {
    struct Case {
        const char* what;
        std::string path;            // sender's path
        std::string relativeFolder;  // non-empty: inside a folder transfer
    };
    // The first five cases have no usable file name, the others a relative folder that climbs, is
    // absolute or cleans to nothing. The last one is stricter than cleanWireFolder, which accepts
    // a lone dot as an empty folder: in a folder transfer a given folder must leave at least one
    // level.
    const Case cases[] = {
        {"name ..", "C:\\x\\..", ""},
        {"name .", "C:\\x\\.", ""},
        {"no name", "C:\\x\\", ""},
        {"separator first only", "\\evil.txt", ""},
        {"slash name ..", "C:/x/..", ""},
        {"relative folder climbs", "C:\\x\\a.txt", "..\\..\\outside"},
        {"relative folder climbs inside", "C:\\x\\a.txt", "photos\\..\\..\\outside"},
        {"relative folder with slashes", "C:\\x\\a.txt", "photos/../../outside"},
        {"absolute relative folder", "C:\\x\\a.txt", "\\tmp\\outside"},
        {"absolute with slash", "C:\\x\\a.txt", "/tmp/outside"},
        {"nothing left after cleaning", "C:\\x\\a.txt", ".\\.\\"},
    };
    fs::create_directories(save());  // every connection makes sure it exists
    // The snapshot covers the fixture's root and not just the save folder, so that a file created
    // beside the save folder would be noticed.
    const auto before = treeOf(root.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = test::offer(c.path, "payload");
        o.relativeFolder = c.relativeFolder;
        FileSender s(port(), o);
        ASSERT_TRUE(s.control.connect(port()));
        // The handshake is accepted because it does not carry the path yet. The path comes with
        // the file info, and that is the step that must refuse it.
        const auto reply = s.control.handshake(s.controlHandshake());
        ASSERT_TRUE(reply && reply->status == kHandshakeAccepted);
        EXPECT_FALSE(s.control.controlFileInfo(s.packet()));  // no resume reply: refused
        EXPECT_TRUE(s.control.endedByPeer());
        TransferRecord* task = ended(reply->taskId);
        ASSERT_TRUE(task);
        EXPECT_TRUE(task->message.get().starts_with("拒绝接收:路径不安全 ")) << task->message.get();
        EXPECT_EQ(task->finished.load(), 1);
    }
    // Folder names.
    for (const std::string name : {"..\\", "..", "\\", "/etc/", ".\\", "a\\..\\..\\"}) {
        SCOPED_TRACE(name);
        ProtocolClient client;
        ASSERT_TRUE(client.connect(port()));
        // Only the folder name differs between the rounds. The sender's local path stays an
        // ordinary one, so that it cannot be the cause of the refusal.
        FolderRecord r;
        r.isFolder = 1;
        r.localPath = "C:\\send\\x";
        r.folderName = name;
        EXPECT_FALSE(client.folder(r));
        EXPECT_TRUE(client.endedByPeer());
    }
    EXPECT_EQ(treeOf(root.path()), before);  // nothing was created anywhere
    // Refused single files still get their row, with the reason.
    EXPECT_FALSE(announced().empty());

    // The service still works.
    const auto sent = test::sendFile(port(), test::offer("C:\\x\\fine.txt", "fine"));
    ASSERT_TRUE(sent.ok);
    ASSERT_TRUE(finishedOk(sent.controlTaskId));
    EXPECT_EQ(test::readFile(save() + "fine.txt"), "fine");
}

TEST_F(ReceiveServiceTest, CommandsOutOfOrderEndTheConnection) {
    // How far the connection gets before the misplaced command: nothing sent, a control handshake
    // accepted, the file info accepted as well, or a data handshake accepted.
    enum Before {
        kNothing,
        kControlHandshake,
        kControlFileInfo,
        kDataHandshake
    };
    struct Case {
        const char* what;
        Before before;
        std::int32_t code;
    };
    const Case cases[] = {
        {"block first", kNothing, command::kBlock},
        {"control file info first", kNothing, command::kControlFileInfo},
        {"data file info first", kNothing, command::kDataFileInfo},
        {"wait first", kNothing, command::kWait},
        {"have-all first", kNothing, command::kHaveAll},
        {"block on a control connection", kControlHandshake, command::kBlock},
        {"data file info on a control connection", kControlHandshake, command::kDataFileInfo},
        {"wait before the file info", kControlHandshake, command::kWait},
        {"second handshake", kControlHandshake, command::kHandshake},
        {"folder after a handshake", kControlHandshake, command::kFolder},
        {"second file info", kControlFileInfo, command::kControlFileInfo},
        {"block before the data file info", kDataHandshake, command::kBlock},
        {"control file info on a data connection", kDataHandshake, command::kControlFileInfo},
        {"wait on a data connection", kDataHandshake, command::kWait},
    };
    // This control connection stays open through all the cases, because a data handshake is
    // accepted only with the key and task id of a live control task.
    FileSender open(port(), test::offer("C:\\x\\open.txt", "abc"));
    ASSERT_TRUE(open.openControl());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileSender s(port(), open.fileOffer());
        // Only one connection of the sender is used in each case. Its data connection borrows the
        // key of the open transfer above instead of opening a control connection of its own.
        ProtocolClient& client = c.before == kDataHandshake ? s.data : s.control;
        ASSERT_TRUE(client.connect(port()));
        if (c.before != kNothing) {
            Handshake h = s.controlHandshake();
            if (c.before == kDataHandshake) {
                h.kind = kDataConnection;
                h.connectionKey = open.controlReply.connectionKey;
                h.referenceTaskId = open.controlReply.taskId;
                h.mode = TransferMode::kDataOfSingleFile;
            }
            const auto reply = client.handshake(h);
            ASSERT_TRUE(reply && reply->status == kHandshakeAccepted);
        }
        if (c.before == kControlFileInfo) {
            ASSERT_TRUE(client.controlFileInfo(s.packet()));
        }
        ASSERT_TRUE(client.sendInt(c.code));
        EXPECT_EQ(client.readInt(2), std::nullopt);  // no echo
        // The empty read above would also result from a service that just stays silent, so the
        // close is checked separately.
        EXPECT_TRUE(client.endedByPeer());
    }
    // Even the transfers whose file info was accepted leave nothing here, since no data ever came
    // for them.
    EXPECT_EQ(treeOf(save()), std::set<std::string>{});
}

TEST_F(ReceiveServiceTest, EachFileEndsAsSoonAsItsDataIsIn) {
    // The control monitor is woken by the data side: small files one after
    // the other do not each wait out the monitor's period.
    const int files = 30;
    const auto start = Clock::now();
    for (int i = 0; i < files; ++i) {
        const auto sent = test::sendFile(port(), test::offer("C:\\x\\f" + std::to_string(i), "x"));
        ASSERT_TRUE(sent.ok);
        TransferRecord* t = table.find(sent.controlTaskId);
        // Each file must be over before the next one starts, so that any waiting adds up in the
        // total time.
        ASSERT_TRUE(eventually([&] { return t->finished.load() == 1; }));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // If every file waited out a full period, 30 files would take about 30 periods. The limit of
    // 15 periods fails that clearly and still leaves room for a slow machine.
    EXPECT_LT(ms, files * ReceiveService::kMonitorPeriodMs / 2) << ms << " ms";
}

TEST_F(ReceiveServiceTest, FolderEndsAsSoonAsItsStatusComes) {
    // The status comes a little after the folder monitor has begun to wait
    // for it, as after a folder's last file: the status itself must wake it.
    const int folders = 10;
    const auto start = Clock::now();
    for (int i = 0; i < folders; ++i) {
        fs::remove_all(save());
        FolderSender folder(port(), "empty");
        ASSERT_GT(folder.taskId, 0);
        TransferRecord* t = table.find(folder.taskId);
        ASSERT_TRUE(t);
        // The direction shows that the task has been set up as a receiving one. The short sleep
        // after it gives the monitor time to enter its wait, so that the status does not arrive
        // before the wait has begun.
        ASSERT_TRUE(eventually([&] { return t->direction.load() == Direction::kReceiving; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(folder.client.folderStatus(folder_status::kEmpty));
        ASSERT_TRUE(eventually([&] { return t->finished.load() == 1; }));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Ten folders get 7.5 periods in all. The sleeps, 10 times 20 ms, count against this limit
    // too.
    EXPECT_LT(ms, folders * ReceiveService::kMonitorPeriodMs * 3 / 4) << ms << " ms";
}

TEST_F(ReceiveServiceTest, CancelledControlTaskStopsItsData) {
    const auto o = test::offer("C:\\x\\slow.bin", randomBytes(2000000, 8));
    FileSender s(port(), o);
    ASSERT_TRUE(s.openControl());
    ASSERT_TRUE(s.openData());
    ASSERT_TRUE(s.waitCommand());
    ASSERT_TRUE(s.sendData(200000));
    TransferRecord* control = table.find(s.controlReply.taskId);
    // Only the control task is cancelled. The data task must notice it through its link to the
    // control task, with 400000 of 2000000 bytes sent at most, so it cannot simply have finished.
    control->runFlag.store(0);  // what the window's cancel does
    // The result is not checked, because the service may close the connection while this data is
    // still being sent.
    s.sendData(200000);
    TransferRecord* data = ended(s.dataTaskId);
    ASSERT_TRUE(data);
    // The data side uses one message for a cancel at either end. The control task, whose own flag
    // was cleared, reports the plain cancel below.
    EXPECT_EQ(data->message.get(), "对方取消了发送  或者任务取消!");
    ASSERT_TRUE(ended(s.controlReply.taskId));
    EXPECT_EQ(control->message.get(), "任务取消");
}

TEST_F(ReceiveServiceTest, StopEndsTransfersAtOnce) {
    const auto o = test::offer("C:\\x\\stuck.bin", randomBytes(500000, 9));
    FileSender s(port(), o);
    ASSERT_TRUE(s.openControl());
    ASSERT_TRUE(s.openData());
    ASSERT_TRUE(s.waitCommand());
    ASSERT_TRUE(s.sendData(100000));  // then the sender stalls
    ProtocolClient idleFolder;
    FolderSender folder(port(), "waiting");
    // Gives the service time to settle into waiting on the stalled data connection and on the
    // folder that never gets its status.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    // Called directly so that it can be timed. GoogleTest calls it once more after the test body,
    // so the fixture's TearDown must stand being run twice.
    TearDown();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // None of the open connections will ever send more, so stopping has to break off their waits
    // instead of letting them run to an end.
    EXPECT_LT(ms, 1000);
}

}  // namespace
}  // namespace velumo
