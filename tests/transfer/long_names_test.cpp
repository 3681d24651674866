// Names from a Windows sender that fit its 255-byte GBK field but not one
// Linux name once in UTF-8: stored shortened, never refused.
#include <gtest/gtest.h>

#include <string>

#include "receive_fixture.h"

namespace velumo {
namespace {

using test::FolderSender;
using test::randomBytes;

// `n` CJK characters: 2 bytes each in GBK, 3 in UTF-8.
std::string cjk(std::size_t n) {
    static const char* const kChars[] = {"文", "件", "名"};
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += kChars[i % 3];
    return s;
}

class LongNames : public test::ReceiveFixture {};

TEST_F(LongNames, FileNamesAreShortenedAtACharacterKeepingTheExtensionAndNumbered) {
    struct Case {
        std::string wirePath;
        std::string stored;  // 255 bytes at most
    };
    const Case cases[] = {
        // 100 characters: 204 GBK bytes, 304 in UTF-8.
        {"C:\\" + cjk(100) + ".txt", cjk(83) + ".txt"},
        // The longest name the field holds: 253 GBK bytes, 377 in UTF-8.
        {"x\\a" + cjk(124) + ".txt", "a" + cjk(83) + ".txt"},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        const auto o = test::offer(c.wirePath, randomBytes(50000, seed++));
        const auto sent = test::sendFile(port(), o);
        ASSERT_TRUE(sent.ok) << sent.failedStep;
        TransferRecord* control = finishedOk(sent.controlTaskId);
        ASSERT_TRUE(control);
        EXPECT_LE(c.stored.size(), 255u);
        EXPECT_EQ(control->finishedAsPath.get(), save() + c.stored);
        EXPECT_EQ(control->displayPath.get(), save() + c.stored);
        EXPECT_EQ(test::readFile(save() + c.stored), o.content);
    }

    // The number of a second file of the name takes room from the name too.
    auto again = test::offer(cases[1].wirePath, randomBytes(1000, 9));
    again.file.lastWriteTime += 1;
    const auto sent = test::sendFile(port(), again);
    ASSERT_TRUE(sent.ok) << sent.failedStep;
    TransferRecord* control = finishedOk(sent.controlTaskId);
    ASSERT_TRUE(control);
    const std::string numbered = "a" + cjk(82) + ".1.txt";
    EXPECT_EQ(control->finishedAsPath.get(), save() + numbered);
    EXPECT_EQ(test::readFile(save() + numbered), again.content);
}

TEST_F(LongNames, FolderNamesAreShortenedToo) {
    const std::string name = cjk(100);
    FolderSender folder(port(), name);
    ASSERT_GT(folder.taskId, 0);
    const std::string a = randomBytes(3000, 4);
    const auto file = folder.file(port(), "\\sub", "a.txt", a);
    ASSERT_TRUE(file.ok) << file.failedStep;
    ASSERT_TRUE(folder.client.folderStatus(1));
    TransferRecord* task = finishedOk(folder.taskId);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->targetFolder.get(), save() + cjk(85) + "/");
    EXPECT_EQ(test::readFile(save() + cjk(85) + "/sub/a.txt"), a);
}

}  // namespace
}  // namespace velumo
