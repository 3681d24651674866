// What one peer may make the receiver hold: connections served at once,
// more that wait their turn without a thread, none beyond; and the files of
// one folder in flight at the number the capability answer gives. Another
// peer is served all the while, and our own sender at full flight is never
// refused.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/proc_status.h"
#include "transfer/outgoing_send.h"
#include "transfer/peer_capabilities.h"
#include "receive_fixture.h"

namespace velumo {
namespace {

using test::eventually;
using test::FileSender;
using test::FolderSender;
using test::ProtocolClient;

constexpr const char* kHostile = "127.0.0.2";
constexpr const char* kGood = "127.0.0.3";

std::uint32_t addressOf(const char* dotted) {
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Whether the receiver wrote something (or closed) on `client` within `ms`.
bool answered(ProtocolClient& client, int ms) {
    pollfd p{client.socket().handle(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

class PeerBoundsTest : public test::ReceiveFixture {
protected:
    void SetUp() override {
        test::ReceiveFixture::SetUp();
        forgetPeerCapabilities();
    }

    // A folder conversation from `from` that names its folder and then
    // says nothing; the answer is not waited for.
    std::unique_ptr<ProtocolClient> silentFolder(const std::string& from, int i) {
        auto c = std::make_unique<ProtocolClient>();
        EXPECT_TRUE(c->connect(port(), "127.0.0.1", from));
        FolderRecord r;
        r.isFolder = 1;
        r.localPath = "C:\\held\\f" + std::to_string(i);
        r.folderName = "f" + std::to_string(i) + "\\";
        // One past the bounds may be closed before its bytes are out.
        if (c->sendInt(command::kFolder))
            c->sendRecord(r);
        return c;
    }

    test::FileOffer fileOf(const FolderSender& folder, const std::string& name) const {
        auto o = test::offer("C:\\send\\many\\" + name, "content of " + name);
        o.relativeFolder = "many\\";
        o.folderTaskId = folder.taskId;
        return o;
    }
};

TEST_F(PeerBoundsTest, OnePeerAtItsBoundsWaitsItsTurnWhileAnotherIsServed) {
    const PeerBounds bounds = ReceiveService::kPeerBounds;
    const long threadsBefore = test::procStatus(::getpid()).threads;
    constexpr int kBeyond = 20;
    std::vector<std::unique_ptr<ProtocolClient>> held;
    for (int i = 0; i < bounds.served + bounds.waiting + kBeyond; ++i)
        held.push_back(silentFolder(kHostile, i));
    ASSERT_TRUE(eventually([&] {
        return listener.peerHolds(addressOf(kHostile)) == std::pair{bounds.served, bounds.waiting};
    })) << listener.peerHolds(addressOf(kHostile)).first
        << " served, "
        << listener.peerHolds(addressOf(kHostile)).second << " waiting";
    // The ones served got the folder's answer; those past both bounds were
    // closed at once; the waiting ones hear nothing yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    enum State {
        kWaiting,
        kServed,
        kRefused
    };
    std::vector<State> state;
    for (auto& c : held) {
        State st = kWaiting;
        if (answered(*c, 0))
            st = c->readInt(1) == command::kFolder && c->readInt(1) ? kServed : kRefused;
        state.push_back(st);
    }
    const int served = static_cast<int>(std::count(state.begin(), state.end(), kServed));
    const int refused = static_cast<int>(std::count(state.begin(), state.end(), kRefused));
    const int silent = static_cast<int>(std::count(state.begin(), state.end(), kWaiting));
    EXPECT_EQ(served, bounds.served);
    EXPECT_EQ(refused, kBeyond);
    EXPECT_EQ(silent, bounds.waiting);
    const long threadsAtBounds = test::procStatus(::getpid()).threads;
    EXPECT_LE(threadsAtBounds - threadsBefore, bounds.served + 2);

    // Another peer: a file and a folder arrive as ever.
    auto file = test::offer("C:\\x\\good.txt", "from a good peer");
    file.from = kGood;
    const auto sent = test::sendFile(port(), file);
    ASSERT_TRUE(sent.ok) << sent.failedStep;
    finishedOk(sent.controlTaskId);
    EXPECT_EQ(test::readFile(save() + "good.txt"), "from a good peer");
    FolderSender good(port(), "goodfolder", kGood);
    ASSERT_GT(good.taskId, 0);
    ASSERT_TRUE(good.file(port(), "", "in.txt", "in a folder").ok);
    EXPECT_TRUE(good.client.folderStatus(1));
    EXPECT_TRUE(ended(good.taskId));
    EXPECT_EQ(test::readFile(save() + "goodfolder/in.txt"), "in a folder") << ::testing::PrintToString(test::treeOf(save()));

    // The hostile peer lets ten go: ten that waited are served in their place.
    for (std::size_t i = 0, freed = 0; i < held.size() && freed < 10; ++i)
        if (state[i] == kServed) {
            held[i]->close();
            ++freed;
        }
    int servedLater = 0;
    eventually([&] {
        servedLater = 0;
        for (std::size_t i = 0; i < held.size(); ++i)
            servedLater += state[i] == kWaiting && answered(*held[i], 0);
        return servedLater >= 10;
    },
               5000);
    EXPECT_EQ(servedLater, 10);
    EXPECT_EQ(listener.peerHolds(addressOf(kHostile)), (std::pair{bounds.served, bounds.waiting - 10}));
    std::printf("one peer at its bounds: %d served (threads %ld -> %ld), %d waiting, %d refused at once; "
                "another peer's file and folder arrived; 10 let go, %d waiting ones served\n",
                served, threadsBefore, threadsAtBounds, silent, refused, servedLater);

    held.clear();
    EXPECT_TRUE(eventually([&] { return listener.peerHolds(addressOf(kHostile)) == std::pair{0, 0}; }));
}

TEST_F(PeerBoundsTest, FilesOfOneFolderBeyondTheAnnouncedNumberAreRefused) {
    constexpr int kTaken = ReceiveService::kFolderFilesInFlight;
    static_assert(kTaken == capability::kFolderFilesTaken);
    FolderSender folder(port(), "many");
    ASSERT_GT(folder.taskId, 0);
    std::vector<std::unique_ptr<FileSender>> files;
    for (int i = 0; i < kTaken; ++i) {
        files.push_back(std::make_unique<FileSender>(port(), fileOf(folder, "f" + std::to_string(i))));
        ASSERT_TRUE(files.back()->openControl()) << i;
    }
    FileSender extra(port(), fileOf(folder, "extra"));
    EXPECT_FALSE(extra.openControl());
    const TransferRecord* refused = ended(extra.controlReply.taskId);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message.get(), std::string(receive_text::kTaskCancelled));

    // One ends: the next file takes its place.
    files.front()->control.close();
    ASSERT_TRUE(ended(files.front()->controlReply.taskId));
    FileSender next(port(), fileOf(folder, "next"));
    EXPECT_TRUE(next.openControl());
    ASSERT_TRUE(next.openData());
    ASSERT_TRUE(next.sendData());
    ASSERT_TRUE(next.waitCommand());
    next.finishControl();
    finishedOk(next.controlReply.taskId);
    EXPECT_EQ(test::readFile(save() + "many/next"), "content of next");
}

// Our own sender keeps each folder at its full flight all the way, two
// folders at once to the same peer: the receiver counts a file out before
// its sender can start the next one, and the peer's bounds hold both.
TEST_F(PeerBoundsTest, OurSenderAtFullFlightIsNeverRefused) {
    const char* const folders[] = {"full", "also"};
    for (const char* name : folders)
        for (int i = 0; i < 400; ++i)
            root.write(std::string("out/") + name + "/f" + std::to_string(i) + ".bin",
                       std::string(static_cast<std::size_t>(i % 5) * 100, 'x'));
    std::vector<std::unique_ptr<OutgoingSend>> senders;
    for (const char* name : folders) {
        senders.push_back(
            makeOutgoing((root.path() / "out" / name).string(), "127.0.0.1", "peer", port(), 2));
        senders.back()->start();
    }
    for (std::size_t i = 0; i < senders.size(); ++i) {
        SCOPED_TRACE(folders[i]);
        ASSERT_TRUE(senders[i]->waitEnded(60000));
        EXPECT_EQ(senders[i]->task().errorLevel.load(), ErrorLevel::kNone) << senders[i]->task().message.get();
        EXPECT_EQ(test::treeOf(save() + folders[i]).size(), 400u);
    }
}

}  // namespace
}  // namespace velumo
