// velumo-cli send as a user runs it, against a scripted receiver in the test's
// own network namespace: the product port, the lines it prints, its exit
// codes, Ctrl+C.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "support/cli_process.h"
#include "support/cutting_relay.h"
#include "support/fake_receiver.h"
#include "support/loopback_pair.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "transfer/protocol.h"

namespace velumo {
namespace {

using test::CliProcess;
using test::FakeReceiver;
using test::FakeReceiverScript;
using test::ReceivedConnection;
using test::TempDir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Equality with a complete line, so sizes, counts and the origin in brackets are all part of what
// is checked.
bool hasLine(const CliProcess& p, const std::string& text) {
    const auto& lines = p.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l == text; });
}

// The receiver takes the fixed port and send gets no --port, which proves the default. A fixed
// port is possible only because the test has a network of its own.
TEST(Send, EveryPathReachesThePeerOnTheProductPort) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    TempDir files;
    FakeReceiver fake({}, 8683);
    const std::string one = files.write("one.txt", "first file").string();
    files.write("album/a.txt", "aaaa");
    files.write("album/sub/b.txt", "bb");
    const std::string album = (files.path() / "album").string();

    CliProcess send({"send", "127.0.0.1", one, album}, home.str());
    EXPECT_EQ(send.wait(20000), 0) << send.stderrText();
    EXPECT_TRUE(hasLine(send, "sent " + one + " (10B)")) << ::testing::PrintToString(send.lines());
    // album/a.txt has 4 bytes and album/sub/b.txt has 2: the subfolder's file counts toward the
    // path given on the command line.
    EXPECT_TRUE(hasLine(send, "sent " + album + " (2 files, 6B)")) << ::testing::PrintToString(send.lines());
    EXPECT_EQ(send.stderrText(), "");

    // send may exit before the receiver has read everything, so the connections must have ended
    // before their data is compared.
    ASSERT_TRUE(fake.waitForEnded(fake.connections().size()));
    std::vector<std::string> arrived;
    for (const ReceivedConnection& c : fake.data())
        arrived.push_back(c.data);
    // Sorted because this test is about what arrived, not in which order.
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, (std::vector<std::string>{"aaaa", "bb", "first file"}));
    // The whole tree is reported as one folder, although album has a subfolder.
    ASSERT_EQ(fake.folders().size(), 1u);
    EXPECT_EQ(fake.folders()[0].folderStatus, 2);
}

TEST(Send, FailedPathsGoToStandardErrorWithExitCode1) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    TempDir files;
    const std::string good = files.write("good.txt", "ok").string();
    const std::string missing = (files.path() / "missing.txt").string();

    FakeReceiver fake;
    // The missing path stands first to show that a failure does not stop the paths after it. One
    // failed path is enough for exit code 1.
    CliProcess mixed({"send", "--port", std::to_string(fake.port()), "127.0.0.1", missing, good}, home.str());
    EXPECT_EQ(mixed.wait(20000), 1);
    const std::string why = "No such file or directory (this machine)";
    EXPECT_TRUE(hasLine(mixed, "failed " + missing + ": " + why)) << ::testing::PrintToString(mixed.lines());
    EXPECT_TRUE(hasLine(mixed, "sent " + good + " (2B)")) << ::testing::PrintToString(mixed.lines());
    EXPECT_TRUE(hasLine(mixed, "total: 1 of 2 paths sent (1 files, 2B)")) << ::testing::PrintToString(mixed.lines());
    // The failure is told twice, as a result line and here with the command's name in front. Full
    // equality also shows that the good path leaves nothing on standard error.
    EXPECT_EQ(mixed.stderrText(), "velumo-cli send: " + missing + ": " + why + "\n");

    // Nothing listens on the port: the socket's own failure text.
    const std::uint16_t closed = test::closedLoopbackPort();
    // Uses the --port=N form in one argument, where the run above uses two.
    CliProcess refused({"send", "--port=" + std::to_string(closed), "127.0.0.1", good}, home.str());
    EXPECT_EQ(refused.wait(20000), 1);
    const std::string err = refused.stderrText();
    EXPECT_NE(err.find("velumo-cli send: " + good + ": "), std::string::npos) << err;
    EXPECT_NE(err.find("Connection refused"), std::string::npos) << err;
}

// The signal comes while the receiver holds its reply, so send has to cancel in the middle of a
// wait and not between two blocks.
TEST(Send, InterruptCancelsAndLeavesThePartialFileToTheReceiver) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    TempDir files;
    FakeReceiverScript script;
    script.hold = FakeReceiverScript::Hold::kBlockReply;
    FakeReceiver fake(script);
    const std::string big = files.write("big.bin", std::string(64 * kChunkSize, 'x')).string();

    CliProcess send({"send", "--port", std::to_string(fake.port()), "127.0.0.1", big}, home.str());
    ASSERT_TRUE(fake.waitForBlockHeader()) << send.stderrText();
    const auto at = Clock::now();
    send.signal(SIGINT);
    EXPECT_EQ(send.wait(10000), 1);
    // The reply is still held at this point, so an exit within the limit shows that the cancel
    // does not depend on the receiver's answer.
    EXPECT_LT(Clock::now() - at, std::chrono::seconds(5));
    EXPECT_NE(send.stderrText().find("cancelled"), std::string::npos) << send.stderrText();

    // The sender is gone: no data follows the held reply, and the control
    // connection never said the file was done.
    fake.release();
    // Two connections, control and data. Both must have ended before the absence of further codes
    // and data means anything.
    ASSERT_TRUE(fake.waitForEnded(2));
    EXPECT_EQ(fake.control().at(0).codes, (std::vector<std::int32_t>{2, 3, 6}));
    EXPECT_EQ(fake.data().at(0).data, "");
}

// A successful write only hands bytes to the system; it does not prove that the peer got them.
// Here the connection is cut behind send's back, and send must still notice it before it reports
// the file as sent.
TEST(Send, DataConnectionCutAfterTheLastWriteIsAFailure) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    TempDir files;
    FakeReceiver fake;
    constexpr std::size_t kSize = 6 << 20;
    // The file is 6 MiB, 6291456 bytes, and the relay gets 2.5 MiB, 2621440 bytes, as its limit,
    // which is less than half of the file.
    test::CuttingRelay relay(fake.port(), (5 << 20) / 2);
    const std::string big = files.write("big.bin", std::string(kSize, 'x')).string();

    CliProcess send({"send", "--port", std::to_string(relay.port()), "127.0.0.1", big}, home.str());
    EXPECT_EQ(send.wait(20000), 1) << ::testing::PrintToString(send.lines());
    EXPECT_TRUE(relay.cut());
    // More than the file's own size, as the protocol's headers are counted too: the sender had
    // written everything when the connection failed.
    EXPECT_GT(relay.takenFromSender(), kSize);
    EXPECT_TRUE(hasLine(send, "failed " + big + ": Connection reset by peer (this machine)"))
        << ::testing::PrintToString(send.lines());
    // The control connection never said the file was done.
    ASSERT_TRUE(fake.waitForEnded(2));
    EXPECT_EQ(fake.control().at(0).codes, (std::vector<std::int32_t>{2, 3, 6}));
}

TEST(Send, SkippedEntriesAreNamedAndExitWith3) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    TempDir files;
    FakeReceiver fake;
    files.write("data/a.txt", "aa");
    const fs::path data = files.path() / "data";
    ASSERT_EQ(::mkfifo((data / "pipe").c_str(), 0600), 0);
    // The link points to the folder that contains it, so following it without a check would never
    // end.
    fs::create_symlink(data, data / "loop");

    CliProcess send({"send", "--port", std::to_string(fake.port()), "127.0.0.1", data.string()}, home.str());
    // The path itself was sent, so skipped entries give 3 and not the 1 of a failure.
    EXPECT_EQ(send.wait(20000), 3) << ::testing::PrintToString(send.lines());
    EXPECT_TRUE(hasLine(send, "sent " + data.string() + " (1 files, 2B)")) << ::testing::PrintToString(send.lines());
    EXPECT_TRUE(hasLine(send, "skipped " + (data / "pipe").string() + ": named pipe"));
    EXPECT_TRUE(hasLine(send, "skipped " + (data / "loop").string() + ": link to a folder already sent (a loop)"));
}

// These names are valid on this machine, so they lead to warnings only: the exit code stays 0 and
// the names must arrive as they are.
TEST(Send, NamesAWindowsPeerCannotCreateAreWarnedAboutAndSentUnchanged) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    TempDir files;
    FakeReceiver fake;
    const std::string odd = files.write("odd/what?.txt", "q").string();
    files.write("odd/fine.txt", "f");
    files.write("odd/trailing.", "t");
    const std::string folder = (files.path() / "odd").string();

    CliProcess send({"send", "--port", std::to_string(fake.port()), "127.0.0.1", folder}, home.str());
    EXPECT_EQ(send.wait(20000), 0) << send.stderrText();
    const std::string err = send.stderrText();
    EXPECT_NE(err.find("warning: " + odd + ": the character '?'"), std::string::npos) << err;
    EXPECT_NE(err.find("warning: " + folder + "/trailing.: ends with a dot"), std::string::npos) << err;
    // The harmless name must not be mentioned at all, which guards against a warning for every
    // file.
    EXPECT_EQ(err.find("fine.txt"), std::string::npos) << err;
    ASSERT_TRUE(fake.waitForEnded(fake.connections().size()));
    std::vector<std::string> names;
    for (const ReceivedConnection& c : fake.control())
        names.push_back(fs::path(c.fileInfos.at(0).file.path).filename());
    // Not sorted here, unlike in the first test: the files are expected in the order of their
    // names, one control connection for each.
    EXPECT_EQ(names, (std::vector<std::string>{"fine.txt", "trailing.", "what?.txt"}));
}

// In turn: no host, no path, port 0, --port without a value, an unknown option. All must be
// refused from the arguments alone, so this test needs no receiver and no private network. /tmp
// exists, so the path cannot be the cause.
TEST(Send, UsageErrorsExitWith2) {
    TempDir home;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"send"}, {"send", "127.0.0.1"}, {"send", "--port", "0", "127.0.0.1", "/tmp"}, {"send", "--port"}, {"send", "--colour", "127.0.0.1", "/tmp"}}) {
        CliProcess p(args, home.str());
        EXPECT_EQ(p.wait(5000), 2) << ::testing::PrintToString(args);
    }
}

}  // namespace
}  // namespace velumo
