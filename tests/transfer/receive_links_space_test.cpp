// What a peer offers against what is already in the save folder: links that
// others placed there are never followed, replaced or written through, and
// files that cannot fit are refused before anything is stored.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "receive_fixture.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;
using test::FileSender;
using test::FolderSender;
using test::treeOf;

class ReceiveBeneath : public test::ReceiveFixture {
protected:
    void SetUp() override {
        ReceiveFixture::SetUp();
        fs::create_directories(save());
        fs::create_directories(elsewhere());
        std::ofstream(target()) << "theirs";
        fs::last_write_time(target(), kOldTime);
    }
    fs::path elsewhere() const { return root.path() / "elsewhere"; }
    fs::path target() const { return elsewhere() / "target.txt"; }
    void expectTargetUntouched() const {
        EXPECT_EQ(test::readFile(target()), "theirs");
        EXPECT_EQ(fs::last_write_time(target()), kOldTime);
        EXPECT_EQ(treeOf(elsewhere()), std::set<std::string>{"target.txt"});
    }
    // The offer up to the block reply; the data task once it ended.
    TransferRecord* offerUpToTheBlock(FileSender& s, bool expectReady) {
        EXPECT_TRUE(s.openControl());
        EXPECT_EQ(s.openData(), expectReady);
        s.data.close();
        s.control.close();
        return ended(s.dataTaskId);
    }
    void expectNormalSendArrives() {
        const auto sent = test::sendFile(port(), test::offer("C:\\x\\fine.txt", "fine"));
        ASSERT_TRUE(sent.ok) << sent.failedStep;
        ASSERT_TRUE(finishedOk(sent.controlTaskId));
        EXPECT_EQ(test::readFile(save() + "fine.txt"), "fine");
    }

    const fs::file_time_type kOldTime = fs::file_time_type(std::chrono::hours(24 * 365 * 50));
};

// A link at the final name or at the partial file's predictable name.
TEST_F(ReceiveBeneath, LinkAtTheFileNameFailsTheFileAndStaysAsItWas) {
    struct Case {
        const char* what;
        std::string file;  // the offered name
        bool linkAtPartial;
    };
    const Case cases[] = {
        {"link at the final name", "final.txt", false},
        {"link at the partial file", "partial.txt", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto o = test::offer("C:\\x\\" + c.file, "peer data that must go nowhere");
        const fs::path link = c.linkAtPartial ? partialOf(o, c.file) : fs::path(save() + c.file);
        fs::create_symlink(target(), link);
        FileSender s(port(), o);
        TransferRecord* data = offerUpToTheBlock(s, false);
        ASSERT_TRUE(s.blockReply);
        EXPECT_EQ(*s.blockReply, BlockReply::cannotStore());
        ASSERT_TRUE(data);
        EXPECT_NE(data->message.get().find(std::string(kLinkRefusal)), std::string::npos) << data->message.get();
        EXPECT_TRUE(fs::is_symlink(link));
        expectTargetUntouched();
        fs::remove(link);
        EXPECT_EQ(treeOf(save()), std::set<std::string>{});
    }
    expectNormalSendArrives();
}

// save/x -> elsewhere: a folder of that name would write through the link.
TEST_F(ReceiveBeneath, FolderLinkIsNeverWrittenThrough) {
    fs::create_directory_symlink(elsewhere(), save() + "x");
    FolderSender folder(port(), "x");
    ASSERT_GT(folder.taskId, 0);
    const auto outcome = folder.file(port(), "\\sub", "planted.txt", "peer data");
    EXPECT_FALSE(outcome.ok);
    folder.client.folderStatus(1);
    folder.client.close();
    expectTargetUntouched();
    EXPECT_TRUE(fs::is_symlink(save() + "x"));
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(save()))
        top.insert(e.path().filename().string());
    EXPECT_EQ(top, std::set<std::string>{"x"});
    expectNormalSendArrives();
}

// Sizes are the peer's word: 8 TiB announced, a few bytes sent.
TEST_F(ReceiveBeneath, FilesLargerThanTheFreeSpaceAreRefusedAtOnce) {
    constexpr std::uint64_t kEightTiB = 8ull << 40;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto o = test::offer("C:\\x\\giant" + std::to_string(i) + ".bin", std::string(300, 'g'));
        o.file.size = kEightTiB;
        FileSender s(port(), o);
        TransferRecord* data = offerUpToTheBlock(s, false);
        ASSERT_TRUE(s.blockReply);
        EXPECT_EQ(*s.blockReply, BlockReply::cannotStore());
        ASSERT_TRUE(data);
        EXPECT_NE(data->message.get().find(receive_text::kNoSpace), std::string::npos) << data->message.get();
    }
    EXPECT_EQ(treeOf(save()), std::set<std::string>{});
    expectNormalSendArrives();
}

// A partial file whose sender left before its first byte is not kept: an
// empty, sparse file of the announced size would only hold the space.
TEST_F(ReceiveBeneath, PartialFileWithoutAByteIsRemovedWhenItsConversationEnds) {
    const auto o = test::offer("C:\\x\\left.bin", std::string(100000, 'l'));
    FileSender s(port(), o);
    TransferRecord* data = offerUpToTheBlock(s, true);
    ASSERT_TRUE(data);
    EXPECT_FALSE(fs::exists(partialOf(o, "left.bin")));
    EXPECT_EQ(treeOf(save()), std::set<std::string>{});

    // One that got a batch stays for the resume.
    const auto big = test::offer("C:\\x\\kept.bin", test::randomBytes(3 << 20, 9));
    FileSender k(port(), big);
    ASSERT_TRUE(k.openControl());
    ASSERT_TRUE(k.openData());
    ASSERT_TRUE(k.sendData(2 << 20));
    // A batch has been taken (a reset would drop what the receiver has not read yet).
    ASSERT_TRUE(test::eventually([&] {
        const TransferRecord* t = table.find(k.dataTaskId);
        return t && t->connectionProgress.bytes.load() >= (1u << 20);
    }));
    ASSERT_TRUE(fs::exists(partialOf(big, "kept.bin")));
    k.data.reset();
    k.control.close();
    ASSERT_TRUE(ended(k.dataTaskId));
    EXPECT_TRUE(fs::exists(partialOf(big, "kept.bin")));
    expectNormalSendArrives();
}

}  // namespace
}  // namespace velumo
