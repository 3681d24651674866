// Peers that use the receiving service against others or against the
// machine: files that would replace what is there, a folder transfer of one
// peer joined by another, text messages that would fill the memory, and
// conversations by the ten thousand that would fill the task table. Each
// goes through the real connection path and ends with a normal file that
// still arrives whole.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "receive_fixture.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::FileSender;
using test::FolderSender;
using test::ProtocolClient;

// The address of the other peer in these tests: any loopback address is
// this machine, but the service sees it as a peer of its own.
const std::string kOtherPeer = "127.0.0.2";

void writeFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

class HostileService : public test::ReceiveFixture {
protected:
    void SetUp() override {
        ReceiveFixture::SetUp();
        fs::create_directories(save());
    }

    bool announcedId(std::int32_t id) {
        for (const std::int32_t a : announced())
            if (a == id)
                return true;
        return false;
    }

    // A normal file after the attack: stored whole under its own name.
    void normalFileArrives(const std::string& name) {
        const std::string content = test::randomBytes(100000, 7);
        const auto sent = test::sendFile(port(), test::offer("C:\\send\\" + name, content));
        ASSERT_TRUE(sent.ok) << sent.failedStep;
        TransferRecord* t = finishedOk(sent.controlTaskId);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->finishedAsPath.get(), save() + name);
        EXPECT_TRUE(test::readFile(save() + name) == content) << "not stored whole";
    }
};

// Only a folder transfer that the same peer is running replaces a file that
// is there; everything else is numbered, and every stored file gets a row.
TEST_F(HostileService, OnlyARunningFolderOfThePeerReplacesFiles) {
    enum Order {
        kWaitFirst,          // code 6, then the bytes: the usual order
        kDataFirst,          // the bytes are stored before code 6 comes
        kControlNeverWaits,  // the control connection ends without code 6
    };
    struct Case {
        const char* what;
        std::string relativeFolder;  // wire form
        TransferMode dataMode;       // none: as the offer calls for
        std::uint8_t temporary;
        Order order;
        bool inOwnFolder;      // sent inside a folder transfer of the peer
        std::string existing;  // below the save (or staging) folder
        std::string storedAs;  // where the new file must be
    };
    const Case cases[] = {
        {"a relative folder, no folder transfer", "Projects\\src", TransferMode::kNone, 0, kWaitFirst, false,
         "Projects/src/main.c", "Projects/src/main.1.c"},
        {"a relative folder, the bytes before code 6", "Projects\\src", TransferMode::kNone, 0, kDataFirst, false,
         "Projects/src/main.c", "Projects/src/main.1.c"},
        {"a relative folder, no code 6 at all", "Projects\\src", TransferMode::kNone, 0, kControlNeverWaits, false,
         "Projects/src/main.c", "Projects/src/main.1.c"},
        {"a single file whose data connection says mode 5", "", TransferMode::kDataOfFileInFolder, 0, kWaitFirst, false,
         "main.c", "main.1.c"},
        {"mode 5, the bytes before code 6", "", TransferMode::kDataOfFileInFolder, 0, kDataFirst, false, "main.c",
         "main.1.c"},
        {"a file stored as temporary", "", TransferMode::kNone, 1, kWaitFirst, false, "main.c", "main.1.c"},
        {"inside a running folder of the same peer", "", TransferMode::kNone, 0, kWaitFirst, true, "Projects/main.c",
         "Projects/main.c"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = c.temporary ? options->dataFolder() + "temp/" : save();
        fs::remove_all(save());
        fs::create_directories(save());
        fs::remove_all(options->dataFolder() + "temp");
        const std::string old = "what was there " + std::to_string(round);
        writeFile(base + c.existing, old);
        const std::string content = test::randomBytes(50000, ++round);

        std::unique_ptr<FolderSender> folder;
        auto o = test::offer("C:\\send\\main.c", content);
        if (c.inOwnFolder) {
            folder = std::make_unique<FolderSender>(port(), "Projects");
            o.relativeFolder = "Projects\\";
            o.folderTaskId = folder->taskId;
        } else {
            o.relativeFolder = c.relativeFolder;
        }
        o.dataMode = c.dataMode;
        o.storeAsTemporary = c.temporary;
        FileSender s(port(), o);
        ASSERT_TRUE(s.openControl());
        ASSERT_TRUE(s.openData());
        if (c.order == kWaitFirst) {
            ASSERT_TRUE(s.waitCommand());
        }
        ASSERT_TRUE(s.sendData());
        s.data.close();
        ASSERT_TRUE(ended(s.dataTaskId));
        if (c.order == kDataFirst) {
            ASSERT_TRUE(s.waitCommand());
        }
        if (c.order == kControlNeverWaits)
            s.control.close();
        else
            s.finishControl();
        if (folder) {
            ASSERT_TRUE(folder->client.folderStatus(1));
        }
        const std::int32_t id = s.controlReply.taskId;
        TransferRecord* control = ended(id);
        ASSERT_TRUE(control);

        EXPECT_TRUE(test::readFile(base + c.storedAs) == content) << "not stored whole";
        if (c.existing != c.storedAs) {
            EXPECT_EQ(test::readFile(base + c.existing), old) << "replaced";
        }
        if (c.inOwnFolder) {
            TransferRecord* f = finishedOk(folder->taskId);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->filesDone.load(), 1u);
            EXPECT_FALSE(announcedId(id)) << "its folder's row shows it";
        } else {
            EXPECT_TRUE(announcedId(id)) << "stored with no row";
            EXPECT_EQ(control->finished.load(), 1);
            EXPECT_EQ(control->errorLevel.load(), ErrorLevel::kNone) << control->message.get();
            EXPECT_EQ(control->finishedAsPath.get(), base + c.storedAs);
        }
    }
    normalFileArrives("after.bin");
}

// A file that names the folder task of another peer does not join it: the
// victim's folder takes its own file and ends well, and the other file is
// stored on its own, numbered where it meets the victim's.
TEST_F(HostileService, AFolderOfAnotherPeerIsNotJoined) {
    FolderSender victim(port(), "photos", kOtherPeer);
    ASSERT_GT(victim.taskId, 0);

    auto o = test::offer("C:\\evil\\photos\\a.jpg", "not the victim's");
    o.relativeFolder = "photos\\";
    o.folderTaskId = victim.taskId;
    const auto planted = test::sendFile(port(), o);
    ASSERT_TRUE(planted.ok) << planted.failedStep;
    TransferRecord* attacker = finishedOk(planted.controlTaskId);
    ASSERT_TRUE(attacker);
    EXPECT_TRUE(announcedId(planted.controlTaskId)) << "a file of its own has a row of its own";
    TransferRecord* folder = table.find(victim.taskId);
    ASSERT_TRUE(folder);
    EXPECT_NE(folder->linkedTask.load(), attacker);
    EXPECT_EQ(folder->filesDone.load(), 0u);
    EXPECT_EQ(folder->runFlag.load(), 1);

    ASSERT_TRUE(victim.file(port(), "", "b.jpg", "the victim's").ok);
    ASSERT_TRUE(victim.client.folderStatus(1));
    folder = finishedOk(victim.taskId);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->filesDone.load(), 1u);
    EXPECT_EQ(test::readFile(save() + "photos/b.jpg"), "the victim's");
    EXPECT_EQ(test::readFile(save() + "photos/a.jpg"), "not the victim's");
    normalFileArrives("after.bin");
}

// What text messages being read may hold at once is bounded: while
// messages of the largest length stall, one more is answered as out of
// range; once they are gone, a message of that length is taken whole.
TEST_F(HostileService, TextMessagesInFlightAreBounded) {
    const std::string outOfRange(kTextOutOfRange);
    const std::int32_t largest = kMaxTextLength;
    auto textsSeen = [&] {
        std::vector<std::string> texts;
        for (const auto& e : ownerEvents())
            if (e.kind == test::OwnerEvent::kText)
                texts.push_back(e.b);
        return texts;
    };
    std::vector<std::unique_ptr<ProtocolClient>> stalled;
    for (int i = 0; i < 16; ++i) {
        auto c = std::make_unique<ProtocolClient>();
        ASSERT_TRUE(c->connect(port()));
        ASSERT_TRUE(c->sendInt(command::kText));
        ASSERT_TRUE(c->sendInt(largest));
        ASSERT_TRUE(c->sendBytes("x"));
        stalled.push_back(std::move(c));
        // One at a time, each read before the next arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const std::string whole(largest, 'a');
    auto sendText = [&] {
        ProtocolClient c;
        EXPECT_TRUE(c.connect(port()));
        EXPECT_TRUE(c.sendInt(command::kText));
        EXPECT_TRUE(c.sendInt(largest));
        c.sendBytes(whole);  // may be cut short by the answer
        EXPECT_EQ(c.readInt(), command::kTextAnswer);
    };
    // The stalled ones have reserved their lengths once every one of them
    // is being read; one more does not fit.
    bool refused = false;
    for (const auto end = test::Clock::now() + std::chrono::seconds(10); !refused && test::Clock::now() < end;) {
        sendText();
        ASSERT_TRUE(eventually([&] { return !textsSeen().empty(); }));
        refused = textsSeen().back() == outOfRange;
        observer.clear();
    }
    EXPECT_TRUE(refused) << "a 17th message of 64 KiB was taken while 16 were held";
    stalled.clear();  // their texts end cut short and are let go of
    ASSERT_TRUE(eventually([&] { return textsSeen().size() >= 16; }));
    observer.clear();
    sendText();
    ASSERT_TRUE(eventually([&] { return !textsSeen().empty(); }));
    EXPECT_EQ(textsSeen().back(), whole);
    normalFileArrives("after.bin");
}

// Texts whose sender resets the connection halfway end with a failure of
// the read; each must still give back its share of what texts may hold.
TEST_F(HostileService, TextsCutByAResetGiveBackTheirShare) {
    const std::int32_t largest = kMaxTextLength;
    const auto code = encodeInt32(command::kText);
    const auto length = encodeInt32(largest);
    std::string head(code.begin(), code.end());
    head.append(length.begin(), length.end());
    head += 'x';
    for (int i = 0; i < 40; ++i) {
        // A raw socket: closed with a zero linger and no shutdown first, the
        // receiver sees a reset and no end of data.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the text is being read
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }
    const std::string whole(largest, 'b');
    bool taken = false;
    for (const auto end = test::Clock::now() + std::chrono::seconds(10); !taken && test::Clock::now() < end;) {
        observer.clear();
        ProtocolClient c;
        ASSERT_TRUE(c.connect(port()));
        ASSERT_TRUE(c.sendInt(command::kText));
        ASSERT_TRUE(c.sendInt(largest));
        c.sendBytes(whole);
        EXPECT_EQ(c.readInt(), command::kTextAnswer);
        ASSERT_TRUE(eventually([&] {
            for (const auto& e : ownerEvents())
                if (e.kind == test::OwnerEvent::kText)
                    return true;
            return false;
        }));
        for (const auto& e : ownerEvents())
            if (e.kind == test::OwnerEvent::kText)
                taken = e.b == whole;
    }
    EXPECT_TRUE(taken) << "a whole text was still refused after the reset ones ended";
    normalFileArrives("after-reset.bin");
}

// Conversations that end without a transfer, by the ten thousand: refused
// handshakes, a file offered and left, a data connection opened and left,
// and a name refused with a row that its front end lets go of. The table
// keeps a few records for them, not one each, and none once they ended.
TEST_F(HostileService, TwentyThousandRefusedConversationsLeaveFewRecords) {
    constexpr int kConversations = 20000;
    constexpr int kClients = 4;
    std::atomic<int> failures{0};
    std::mutex failedLock;
    std::string failed;  // which conversations went wrong, for the message
    auto fail = [&](int n, const char* step) {
        ++failures;
        std::lock_guard lock(failedLock);
        failed += " #" + std::to_string(n) + ":" + step;
    };
    auto refuse = [&](int n) {
        const auto o = test::offer(n % 4 == 3 ? "C:\\x\\.." : "C:\\x\\left.bin", "abc");
        FileSender s(port(), o);
        Handshake h = s.controlHandshake();
        switch (n % 4) {
        case 0:  // a control handshake that presents a key: refused
            h.connectionKey = "a key no control connection has";
            if (!s.control.connect(port()) || s.control.handshake(h).value_or(HandshakeReply{}).status !=
                                                  kHandshakeRefused)
                fail(n, "key refused");
            break;
        case 1:  // a file offered, then nothing
            if (!s.openControl())
                fail(n, "control opened");
            break;
        case 2:  // its data connection opened, then nothing
            if (!s.openControl() || !s.openData())
                fail(n, "data opened");
            break;
        case 3: {  // a name that is refused, shown as a failed row
            if (!s.control.connect(port()))
                fail(n, "connect");
            const auto reply = s.control.handshake(h);
            if (!reply || s.control.controlFileInfo(s.packet()))
                fail(n, "name refused");
            break;
        }
        }
        s.data.close();
        s.control.close();
    };
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k)
        clients.emplace_back([&, k] {
            for (int n = k; n < kConversations; n += kClients)
                refuse(n);
        });
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(failures.load(), 0) << failed;
    EXPECT_EQ(announced().size(), static_cast<std::size_t>(kConversations / 4));
    // Every row shown is told its end once.
    EXPECT_TRUE(eventually([&] {
        std::size_t ended = 0;
        for (const auto& e : ownerEvents())
            ended += e.kind == test::OwnerEvent::kEnded ? 1 : 0;
        return ended == static_cast<std::size_t>(kConversations / 4);
    }));
    EXPECT_TRUE(eventually([&] { return table.entriesHeld() == 0; }))
        << table.entriesHeld() << " records still held";
    const std::size_t entries = table.entries();
    std::printf("records in the table after %d refused conversations: %zu, %zu held\n", kConversations,
                entries, table.entriesHeld());
    EXPECT_LE(entries, 64u);
    normalFileArrives("after.bin");
}

}  // namespace
}  // namespace velumo
