// The reason of every failure as velumo-cli tells it: the system's words,
// the file of a folder, and who said so. Unreadable paths are made so for a
// process in a user namespace of its own, where root's files are not its
// to override.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <string>

#include <json/json.h>

#include "support/cli_process.h"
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
using test::TempDir;
namespace fs = std::filesystem;

// A process without the power to read what its owner cannot.
const std::vector<std::string> kUnprivileged = {"/usr/bin/unshare", "--user"};

// Compares whole lines, not parts of them: a line with one more word, such as an origin in
// brackets, does not count. That is how the tests below pin the complete wording of a result.
bool hasLine(const CliProcess& p, const std::string& text) {
    const auto& lines = p.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l == text; });
}

// The home of a serve: its runtime folder and a save folder `name`.
struct ServeHome {
    // Must stay the first member: saveDir and runtime are built from its path, and members are
    // initialised in the order they are declared. It is also destroyed last.
    TempDir home;
    fs::path saveDir;
    std::string runtime;
    explicit ServeHome(const std::string& name) : saveDir(home.path() / name), runtime(home.str() + "/run") {
        // create_directory makes a single level, which is enough because home exists already.
        // `name` must therefore be a plain folder name, not a nested path.
        fs::create_directory(saveDir);
        fs::create_directories(runtime);
    }
};

// Text for the message of a failed expectation: the printed lines as gtest shows a container, then
// standard error, so that a mismatch can be understood without running the command again.
std::string allLines(CliProcess& p) { return ::testing::PrintToString(p.lines()) + "\n" + p.stderrText(); }

// Each bad path gets a send process of its own, so its exit code and its line belong to that path
// alone. The reason must come from looking at the path on this side, since the port given has no
// listener and would produce a different text.
TEST(FailureReasons, PathsThatCannotGoAreToldInTheSystemsWordsBeforeAnythingIsSent) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    TempDir files;
    const fs::path missing = files.path() / "missing.txt";
    const fs::path pipe = files.path() / "pipe";
    // A plain blocking open of a pipe for reading waits until somebody writes. Nobody does here,
    // so send has to judge the path by its type before it opens it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const fs::path locked = files.write("locked.txt", "secret");
    // The parent folder stays readable, so the file can still be found and its size seen; only
    // opening it fails. This separates the case from the missing path.
    fs::permissions(locked, fs::perms::none);
    const fs::path closedFolder = files.path() / "closed";
    fs::create_directory(closedFolder);
    // Left closed at the end of the test: the folder is empty, and removing an empty folder needs
    // rights on its parent only.
    fs::permissions(closedFolder, fs::perms::none);
    // Nothing listens there: a path that got as far as the network would say so.
    const std::string port = std::to_string(test::closedLoopbackPort());

    // `reason` is the part of the result line after "failed <path>: ", including the origin in
    // brackets.
    struct Case {
        fs::path path;
        std::string reason;
    };
    for (const Case& c : {Case{missing, "No such file or directory (this machine)"},
                          Case{pipe, "not a regular file or folder (this machine)"},
                          Case{locked, "Permission denied (this machine)"},
                          Case{closedFolder, "Permission denied (this machine)"}}) {
        // LANG fixes the language, because the expected reasons are English. The last argument is
        // the command that send is started under, which takes away root's power over file
        // permissions; without it a test run as root would read the locked paths.
        CliProcess send({"send", "--port", port, "127.0.0.1", c.path.string()}, home.str(), {"LANG=C.UTF-8"},
                        kUnprivileged);
        EXPECT_EQ(send.wait(20000), 1) << c.path;
        EXPECT_TRUE(hasLine(send, "failed " + c.path.string() + ": " + c.reason)) << allLines(send);
    }
}

// Two entries of the folder cannot be read, and two files can. The unreadable ones must neither
// stop the walk nor count in the total, and the exit code 3 tells this outcome from a full success
// (0) and from a failed path (1).
TEST(FailureReasons, AnUnreadableFileInsideAFolderIsSkippedAndTheRestArrives) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    TempDir files;
    FakeReceiver fake;
    files.write("data/a.txt", "aa");
    const fs::path locked = files.write("data/locked.txt", "secret");
    fs::permissions(locked, fs::perms::none);
    files.write("data/inner/b.txt", "bbb");
    const fs::path closed = files.path() / "data/closed";
    // The file has to be written before the rights are taken from its folder; afterwards nothing
    // could be created in there without root's power.
    files.write("data/closed/c.txt", "c");
    fs::permissions(closed, fs::perms::none);
    const fs::path data = files.path() / "data";

    CliProcess send({"send", "--port", std::to_string(fake.port()), "127.0.0.1", data.string()}, home.str(),
                    {"LANG=C.UTF-8"}, kUnprivileged);
    EXPECT_EQ(send.wait(20000), 3) << allLines(send);
    // a.txt has 2 bytes and inner/b.txt has 3, which gives 2 files and 5B. locked.txt and
    // closed/c.txt add nothing.
    EXPECT_TRUE(hasLine(send, "sent " + data.string() + " (2 files, 5B)")) << allLines(send);
    EXPECT_TRUE(hasLine(send, "skipped " + locked.string() + ": Permission denied")) << allLines(send);
    // A folder that cannot be listed is skipped as one entry under its own name; c.txt inside it
    // is unknown to send. Skipped lines carry no origin in brackets, unlike failed ones.
    EXPECT_TRUE(hasLine(send, "skipped " + closed.string() + ": Permission denied")) << allLines(send);
    // Deleting c.txt needs write and search rights on the folder that holds it, so they are given
    // back for the clean-up. locked.txt needs no such step, as its own mode does not matter for
    // deleting it.
    fs::permissions(closed, fs::perms::owner_all);
}

// A receiver whose save folder it cannot write: the sender hears the
// peer's refusal, the receiver says the system's reason.
TEST(FailureReasons, AReadOnlySaveFolderIsThePeersRefusalAndTheReceiversSystemError) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    ServeHome server("incoming");
    TempDir clientHome;
    TempDir files;
    const fs::path& saveDir = server.saveDir;
    CliProcess serve({"serve", "--save-dir", saveDir.string()}, server.home.str(),
                     {"XDG_RUNTIME_DIR=" + server.runtime, "LANG=C.UTF-8"}, kUnprivileged);
    // Also orders the test: the rights may be taken from the save folder only after serve has come
    // up with a writable one. Port 8683 is the default of send too, which is why send gets no
    // --port below.
    ASSERT_NE(serve.waitForLine("listening on port 8683"), "") << serve.stderrText();
    // Writable at the start (serve checks), read-only since: a disk remounted so.
    fs::permissions(saveDir, fs::perms::owner_read | fs::perms::owner_exec);

    const std::string file = files.write("report.txt", std::string(5000, 'r')).string();
    // Runs without kUnprivileged, since only the receiver has to be held to the file permissions.
    CliProcess send({"send", "127.0.0.1", file}, clientHome.str(), {"LANG=C.UTF-8"});
    EXPECT_EQ(send.wait(20000), 1);
    EXPECT_TRUE(hasLine(send, "failed " + file + ": The receiver could not store the file (said by the peer)"))
        << allLines(send);
    // waitForLine gives back the whole matching line, or an empty string. The text between "failed
    // task " and the reason varies, so the reason is searched for and not compared as a full line.
    const std::string failed = serve.waitForLine("failed task ");
    EXPECT_NE(failed.find(": Permission denied (this machine)"), std::string::npos) << failed;
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(5000), 0);
    fs::permissions(saveDir, fs::perms::owner_all);
}

// A folder whose file the peer refuses: the line names that file.
TEST(FailureReasons, AFolderNamesTheFileThatFailed) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    TempDir files;
    FakeReceiverScript script;
    // The refusal is scripted, so no real storage error is needed to get the peer's answer.
    script.blockReply = BlockReply::cannotStore();
    FakeReceiver fake(script);
    // The first file by name is the one expected in the result: its refusal ends the folder, and
    // b.jpg is not blamed.
    const fs::path first = files.write("album/a.jpg", "aaaa");
    files.write("album/b.jpg", "bbbb");
    const fs::path album = files.path() / "album";
    CliProcess send({"send", "--json", "--port", std::to_string(fake.port()), "127.0.0.1", album.string()},
                    home.str());
    EXPECT_EQ(send.wait(20000), 1);
    ASSERT_FALSE(send.lines().empty());
    Json::Value result;
    // Progress objects may come before it, so the result is read from the last line.
    ASSERT_TRUE(Json::Reader().parse(send.lines().back(), result)) << send.lines().back();
    EXPECT_EQ(result["event"].asString(), "failed");
    EXPECT_EQ(result["reason"]["file"].asString(), first.string());
    EXPECT_EQ(result["reason"]["origin"].asString(), "peer");
    // In JSON the message stands alone; the file and the origin, which the plain line puts around
    // it, are fields of `reason`.
    EXPECT_EQ(result["message"].asString(), "The receiver could not store the file");
}

// The same refusal is told twice, once per locale. Only the core's own text follows the locale;
// "(said by the peer)" stays English in both.
TEST(FailureReasons, UnderAChineseLocaleTheCoresTextsStayChinese) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    TempDir files;
    FakeReceiverScript script;
    script.blockReply = BlockReply::cannotStore();
    FakeReceiver fake(script);
    const std::string file = files.write("a.txt", "aaaa").string();
    for (const auto& [locale, text] :
         {std::pair<std::string, std::string>{"zh_CN.UTF-8", "服务器错误，可能是没有空间 (said by the peer)"},
          {"en_US.UTF-8", "The receiver could not store the file (said by the peer)"}}) {
        CliProcess send({"send", "--port", std::to_string(fake.port()), "127.0.0.1", file}, home.str(),
                        {"LANG=" + locale, "LC_ALL=", "LC_MESSAGES=", "LANGUAGE="});
        EXPECT_EQ(send.wait(20000), 1);
        EXPECT_TRUE(hasLine(send, "failed " + file + ": " + text)) << locale << allLines(send);
    }
}

TEST(SendJson, ProgressAboutOnceASecondThenOneResultPerPath) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    TempDir files;
    FakeReceiverScript script;
    // The receiver withholds its reply to the block until release(), which keeps the transfer open
    // long enough for progress to be printed.
    script.hold = FakeReceiverScript::Hold::kBlockReply;
    FakeReceiver fake(script);
    const std::string big = files.write("big.bin", std::string(4 * kChunkSize, 'x')).string();
    const std::string missing = (files.path() / "missing").string();

    // The good path comes first and the missing one second; the results are expected in this
    // order.
    CliProcess send({"send", "--json", "--port", std::to_string(fake.port()), "127.0.0.1", big, missing},
                    home.str());
    ASSERT_TRUE(fake.waitForBlockHeader()) << send.stderrText();
    // Held for 2.5 s: two or three progress lines.
    ASSERT_NE(send.waitForLine("\"progress\"", 5000), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    fake.release();
    EXPECT_EQ(send.wait(20000), 1) << send.stderrText();

    std::vector<Json::Value> objects;
    for (const std::string& line : send.lines()) {
        Json::Value v;
        std::string errors;
        // newCharReader hands over ownership, hence the unique_ptr. Each line is parsed by itself,
        // so an object spread over several lines would fail here.
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &v, &errors)) << line << errors;
        objects.push_back(v);
    }
    std::vector<std::string> results;
    int progress = 0;
    for (const Json::Value& v : objects) {
        const std::string event = v["event"].asString();
        if (event == "progress") {
            // Only big is ever in transfer, so progress must name it and must stop before the
            // first result.
            EXPECT_TRUE(results.empty()) << "progress after a result";
            EXPECT_EQ(v["path"].asString(), big);
            EXPECT_EQ(v["size"].asUInt64(), 4 * kChunkSize);
            ++progress;
        } else {
            results.push_back(event + " " + v["path"].asString());
        }
    }
    // Loose on purpose for a slow machine, yet the upper bound still catches a line for every 100
    // ms redraw: the 1.5 s sleep alone would give about 15.
    EXPECT_GE(progress, 1);
    EXPECT_LE(progress, 4);
    EXPECT_EQ(results, (std::vector<std::string>{"sent " + big, "failed " + missing}));
    const Json::Value& failed = objects.back();
    EXPECT_EQ(failed["reason"]["errno"].asInt(), ENOENT);
    EXPECT_EQ(failed["reason"]["origin"].asString(), "this machine");
    EXPECT_EQ(failed["reason"]["error"].asString(), "No such file or directory");
    EXPECT_EQ(objects[objects.size() - 2]["bytes"].asUInt64(), 4 * kChunkSize);
}

// Standard error on a terminal (script's), standard output in a file: the
// progress line goes to the terminal only, the result lines to the file.
// The progress line never ends in a newline; the shell adds one at the end.
TEST(SendProgress, GoesToStandardErrorWhenThatIsATerminal) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    if (!fs::exists("/usr/bin/script"))
        GTEST_SKIP() << "no script program for a terminal";
    TempDir home;
    TempDir files;
    FakeReceiverScript script;
    script.hold = FakeReceiverScript::Hold::kBlockReply;
    FakeReceiver fake(script);
    const std::string big = files.write("big.bin", std::string(4 * kChunkSize, 'x')).string();
    const std::string out = (files.path() / "out.txt").string();
    // "sh" becomes $0 and the output file $1; after the shift, $* is the command, joined into the
    // one string that script runs. The redirection is inside that string, so it moves only
    // standard output and leaves standard error on the terminal. As $* is joined by spaces, no
    // argument may contain one. -e passes the exit code on, and rc keeps it across the echo.
    const std::vector<std::string> onATerminal = {
        "/bin/sh", "-c", "out=$1; shift; /usr/bin/script -qfec \"$* > $out\" /dev/null; rc=$?; echo; exit $rc", "sh", out};
    CliProcess send({"send", "--port", std::to_string(fake.port()), "127.0.0.1", big}, home.str(), {}, onATerminal);
    ASSERT_TRUE(fake.waitForBlockHeader());
    // A few redraws (every 100 ms) while the reply is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    fake.release();
    EXPECT_EQ(send.wait(20000), 0);
    std::string terminal;
    for (const std::string& line : send.lines())
        terminal += line;
    // Carriage return, then erase to the end of the line: each redraw replaces the one before. The
    // name is the bare file name, while the result line has the full path.
    EXPECT_NE(terminal.find("\r\033[Kbig.bin  "), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("left"), std::string::npos) << terminal;
    // Compares the whole file, so a single progress byte in it would fail. The four chunks make
    // 160.0K, 40K each.
    EXPECT_EQ(test::readFile(out), "sent " + big + " (160.0K)\n");
}

// Compares the complete list of lines: with -q neither the "sent" line nor a total may appear,
// while the failure and exit code 1 stay.
TEST(SendQuiet, PrintsOnlyWhatWentWrong) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    TempDir home;
    TempDir files;
    FakeReceiver fake;
    const std::string good = files.write("good.txt", "ok").string();
    const std::string missing = (files.path() / "missing").string();
    CliProcess send({"send", "-q", "--port", std::to_string(fake.port()), "127.0.0.1", good, missing}, home.str());
    EXPECT_EQ(send.wait(20000), 1);
    EXPECT_EQ(send.lines(), (std::vector<std::string>{"failed " + missing + ": No such file or directory (this machine)"}));
}

TEST(ServeOptions, SaveDirAndNameApplyToThisRun) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    ServeHome server("inbox");
    TempDir clientHome;
    TempDir files;
    const fs::path& saveDir = server.saveDir;
    CliProcess serve({"serve", "--save-dir", saveDir.string(), "--name", "机房-serve"}, server.home.str(),
                     {"XDG_RUNTIME_DIR=" + server.runtime});
    ASSERT_NE(serve.waitForLine("listening on port 8683"), "") << serve.stderrText();

    const std::string file = files.write("note.txt", "hello").string();
    CliProcess send({"send", "127.0.0.1", file}, clientHome.str());
    EXPECT_EQ(send.wait(20000), 0) << send.stderrText();
    // The file is read only after the receiver itself has reported the task as finished.
    ASSERT_NE(serve.waitForLine("finished task"), "");
    EXPECT_EQ(test::readFile((saveDir / "note.txt").string()), "hello");

    // The own record carries the name once discovery runs.
    EXPECT_EQ(serve.waitForLine("named "), "named 机房-serve");
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(5000), 0);
    // Only this run: the settings file keeps its folder.
    EXPECT_EQ(test::readFile(server.home.str() + "/.config/velumo-cli/data/config.ini").find(saveDir.string()),
              std::string::npos);
}

}  // namespace
}  // namespace velumo
