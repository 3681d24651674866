// velumo-cli serve receiving transfers and messages: one line per event.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/encoding.h"
#include "support/cli_process.h"
#include "support/private_network.h"
#include "support/protocol_client.h"
#include "support/temp_dir.h"

namespace velumo {
namespace {

using test::CliProcess;
using test::TempDir;

// Runs the serve command as a child process in a temporary home folder, plays the sending side
// over loopback and compares the lines the child prints with exact text. A test calls start()
// before it connects, because only the listening line shows that the port is open. It then takes
// the task id from the protocol exchange, builds the expected lines from it and reads the stored
// file back from under the home folder. TearDown ends the child and checks how it exited.
constexpr std::uint16_t kPort = 8683;

class ServeTransfers : public ::testing::Test {
protected:
    TempDir home;
    // Null until start() has run, so TearDown has to check it for a test that ends earlier.
    // Declared after home, it is destroyed first, while the folder still exists.
    std::unique_ptr<CliProcess> serve;

    void start() {
        serve = std::make_unique<CliProcess>(std::vector<std::string>{"serve"}, home.str());
        // The port is written out in this text, so it has to change together with kPort.
        ASSERT_NE(serve->waitForLine("listening on port 8683"), "") << serve->stderrText();
    }
    std::string desktop() const { return home.str() + "/Desktop/"; }
    void TearDown() override {
        if (serve) {
            serve->signal(SIGTERM);
            // The child has to turn SIGTERM into an orderly exit with status 0; a test whose lines
            // were all right still fails here otherwise.
            EXPECT_EQ(serve->wait(5000), 0);
        }
    }
};

TEST_F(ServeTransfers, FileAndFolderGetIncomingAndFinishedLines) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    start();
    const std::string content(200000, 'v');
    const auto sent = test::sendFile(kPort, test::offer("C:\\Users\\me\\报告.txt", content));
    ASSERT_TRUE(sent.ok) << sent.failedStep;
    const std::string id = std::to_string(sent.controlTaskId);
    // waitForLine is given a part of the line and returns the whole line, so the comparison covers
    // the rest as well.
    EXPECT_EQ(serve->waitForLine("incoming task " + id + " from"),
              "incoming task " + id + " from 127.0.0.1: 报告.txt");
    // The colon keeps ids apart: without it, a search for task 1 would also match task 12.
    EXPECT_EQ(serve->waitForLine("finished task " + id + ":"),
              "finished task " + id + ": " + desktop() + "报告.txt");
    EXPECT_EQ(test::readFile(desktop() + "报告.txt"), content);

    test::ProtocolClient folder;
    ASSERT_TRUE(folder.connect(kPort));
    FolderRecord r;
    r.isFolder = 1;
    r.localPath = "C:\\send\\photos";
    r.folderName = "photos\\";
    // The folder gets a task id of its own. This connection stays open while the file travels over
    // others, and the status sent on it afterwards completes the folder.
    const auto folderId = folder.folder(r);
    ASSERT_TRUE(folderId);
    auto o = test::offer("C:\\send\\photos\\a.jpg", "jpeg");
    o.relativeFolder = "photos\\";
    // Ties the file to the folder's task, while relativeFolder says where below the save folder it
    // belongs.
    o.folderTaskId = *folderId;
    ASSERT_TRUE(test::sendFile(kPort, o).ok);
    ASSERT_TRUE(folder.folderStatus(1));
    const std::string fid = std::to_string(*folderId);
    // Ids are taken again once their lines are out: the lines are told apart by what follows.
    const std::string incoming = "incoming task " + fid + " from 127.0.0.1: photos";
    EXPECT_EQ(serve->waitForLine(incoming), incoming);
    const std::string finished = "finished task " + fid + ": " + desktop() + "photos/";
    EXPECT_EQ(serve->waitForLine(finished), finished);
    EXPECT_EQ(test::readFile(desktop() + "photos/a.jpg"), "jpeg");
}

TEST_F(ServeTransfers, FailuresAreReportedWithTheirMessage) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    start();
    // A name that would leave the save folder.
    test::FileSender evil(kPort, test::offer("C:\\x\\..", "x"));
    ASSERT_TRUE(evil.control.connect(kPort));
    const auto reply = evil.control.handshake(evil.controlHandshake());
    ASSERT_TRUE(reply);
    EXPECT_FALSE(evil.control.controlFileInfo(evil.packet()));
    const std::string id = std::to_string(reply->taskId);
    EXPECT_NE(serve->waitForLine("incoming task " + id + " from"), "");
    EXPECT_EQ(serve->waitForLine("failed task " + id + ":"),
              "failed task " + id + ": Refused: unsafe path C:\\x\\..");

    // A sender that goes away in the middle.
    test::FileSender s(kPort, test::offer("C:\\x\\cut.bin", std::string(300000, 'c')));
    ASSERT_TRUE(s.openControl() && s.openData() && s.waitCommand());
    ASSERT_TRUE(s.sendData(50000));
    s.data.reset();
    s.control.reset();
    const std::string cut = std::to_string(s.controlReply.taskId);
    ASSERT_EQ(serve->waitForLines("failed task ", 2), 2u);
    // The recorded text, in English here, from its two pieces.
    EXPECT_EQ(serve->lines().back(), "failed task " + cut + ": The sender cancelled  or Receiving timed out: the sender sent nothing");
}

TEST_F(ServeTransfers, ControlCharactersInNamesCannotSplitTheLines) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    start();
    const std::string name = "evil\n\x1b[2J\r.txt";
    const std::string shown = "evil\\x0a\\x1b[2J\\x0d.txt";
    const auto sent = test::sendFile(kPort, test::offer("C:\\x\\" + name, "ctl"));
    ASSERT_TRUE(sent.ok) << sent.failedStep;
    const std::string id = std::to_string(sent.controlTaskId);
    EXPECT_EQ(serve->waitForLine("incoming task " + id + " from"), "incoming task " + id + " from 127.0.0.1: " + shown);
    EXPECT_EQ(serve->waitForLine("finished task " + id + ":"), "finished task " + id + ": " + desktop() + shown);
    EXPECT_EQ(test::readFile(desktop() + name), "ctl");

    // A refusal repeats the name as sent.
    test::FileSender evil(kPort, test::offer("C:\\x\n\\..", "x"));
    ASSERT_TRUE(evil.control.connect(kPort));
    const auto reply = evil.control.handshake(evil.controlHandshake());
    ASSERT_TRUE(reply);
    EXPECT_FALSE(evil.control.controlFileInfo(evil.packet()));
    const std::string refused = std::to_string(reply->taskId);
    EXPECT_EQ(serve->waitForLine("failed task " + refused + ":"),
              "failed task " + refused + ": Refused: unsafe path C:\\x\\x0a\\..");
}

// Files stored as temporary go to the staging folder, each with its lines;
// a second one of the same name is numbered, not put over the first.
TEST_F(ServeTransfers, StagedFilesHaveTheirLinesAndAreNumbered) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    start();
    std::vector<std::string> paths;
    for (const std::string content : {"first", "second"}) {
        auto o = test::offer("C:\\x\\staged.txt", content);
        o.storeAsTemporary = 1;
        const auto sent = test::sendFile(kPort, o);
        ASSERT_TRUE(sent.ok) << sent.failedStep;
        const std::string id = std::to_string(sent.controlTaskId);
        const std::string incoming = "incoming task " + id + " from 127.0.0.1: staged.txt";
        // The second round expects two identical lines, so the second transfer must be given the
        // same id as the first, which has ended by then. Waiting for a single line would be
        // satisfied by the one from round one.
        EXPECT_EQ(serve->waitForLines(incoming, paths.size() + 1), paths.size() + 1);
        const std::string finished = serve->waitForLine(content == "first" ? "/temp/staged.txt" : "/temp/staged.1.txt");
        ASSERT_TRUE(finished.starts_with("finished task " + id + ": ")) << finished;
        // Cuts after the first colon and blank: in a line beginning "finished task 3: " the colon
        // is at index 15 and the path starts at 17.
        paths.push_back(finished.substr(finished.find(": ") + 2));
        EXPECT_EQ(test::readFile(paths.back()), content);
    }
    EXPECT_EQ(test::readFile(paths[0]), "first");
}

TEST_F(ServeTransfers, TextMessagesArePrintedAsPlainText) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    start();
    const std::string gb = toGb18030("你好\n\x1b[31mred");
    test::ProtocolClient client;
    ASSERT_TRUE(client.connect(kPort));
    // The length counts the encoded bytes: 13 here, since the two Chinese characters take two
    // bytes each, where UTF-8 would give 15.
    EXPECT_EQ(client.text(static_cast<std::int32_t>(gb.size()), gb), command::kTextAnswer);
    // Control characters cannot split the line or drive the terminal.
    EXPECT_EQ(serve->waitForLine("message from"), "message from 127.0.0.1: 你好\\x0a\\x1b[31mred");

    test::ProtocolClient empty;
    ASSERT_TRUE(empty.connect(kPort));
    EXPECT_EQ(empty.text(0, ""), command::kTextAnswer);
    // Searched by a word of the notice, since "message from" would also match the line of the
    // first message. A length of 0 is still acknowledged, but this notice is printed in place of a
    // text.
    EXPECT_EQ(serve->waitForLine("系统提示"),
              "message from 127.0.0.1: <font color=red><i>系统提示:超出可接收长度范围</i></font>");
}

}  // namespace
}  // namespace velumo
