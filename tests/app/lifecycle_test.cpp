#include "app/program_entry.h"
#include "app/elevated_modes.h"
#include "support/fake_programs.h"
#include "support/handoff_sink.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace velumo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;
using std::chrono::milliseconds;

// Differs from the 0 and 1 that the other ways through the entry return, so a 7 proves both that
// the window part ran and that its result was passed through.
constexpr int kWindowExit = 7;  // what the stand-in window part returns

TEST(CommandLine, ArgumentsBecomeOnePathList) {
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // A switch standing alone stays as it is, but a dash argument behind another one is taken as a
    // relative file name: -h gives -h, while -odd-name after /a gets the current folder put in
    // front.
    const Case cases[] = {
        {{}, ""},
        {{"-h"}, "-h"},
        {{"-raa"}, "-raa"},
        {{"/home/u/a b.txt"}, "/home/u/a b.txt"},
        {{"/home/u/a", "/home/u/文件夹", "/srv/x"}, "/home/u/a|/home/u/文件夹|/srv/x"},
        // An empty element would end the list early.
        {{"", "/a/b", "", "/c/d"}, "/a/b|/c/d"},
        // The running instance works in another folder.
        {{"rel/f.txt"}, cwd + "/rel/f.txt"},
        {{"/a", "-odd-name"}, "/a|" + cwd + "/-odd-name"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(commandLineOf(c.args), c.line);
}

// The tables below keep or hand off a text only from five characters on. Counting bytes would let
// a short Chinese path through: /文件x is four characters but 1 + 3 + 3 + 1 = 8 bytes in UTF-8.
TEST(CommandLine, CharactersAreCountedNotBytes) {
    EXPECT_EQ(characterCount(""), 0u);
    EXPECT_EQ(characterCount("/abc"), 4u);
    EXPECT_EQ(characterCount("/文件x"), 4u);
    EXPECT_EQ(characterCount("/文件夹x"), 5u);
}

// What the window part was given, if it ran.
struct WindowRun {
    bool ran = false;
    int showCommand = -1;
    std::string startupPathText;
    std::string instanceFolder;
};

// A user's home and an installation below a temporary folder; the elevated
// modes write to system folders there, with recording stand-ins for the
// firewall tool.
class EntryTest : public ::testing::Test {
protected:
    EntryTest() : fakes(dir.path() / "bin") {
        fs::create_directories(dir.path() / "home");
        fs::create_directories(dir.path() / "opt/velumo");
        fs::create_directory(folder());
        // Set explicitly because create_directory leaves the mode to the umask: with umask 022 the
        // folder would come out as 0755 instead of 0700.
        fs::permissions(folder(), fs::perms::owner_all, fs::perm_options::replace);
        elevated = productIntegrationContext(dir.str() + "/opt/velumo/velumo", dir.str() + "/root");
        // Points the tool search at the fake programs, so a call to ufw lands in the recording
        // script. The context also claims privilege, whatever user runs the test.
        elevated.tools.searchPath = fakes.folder().string();
        elevated.tools.privileged = true;
        elevated.tools.ufwConfig = dir.str() + "/ufw.conf";
        elevated.tools.toolTimeoutMs = 5000;
        elevated.subnets = std::vector<std::string>{"192.168.7.0/24"};
        // Answers the status call with an active firewall and exits 0 for every call, so no
        // elevated mode can fail through the tool itself.
        fakes.add("ufw", "case \"$1\" in status) echo 'Status: active';; esac; exit 0");
    }

    std::string folder() const { return dir.str() + "/run"; }
    std::string lockFile() const { return folder() + "/" + kSingleInstanceName; }

    EntryHooks hooks(WindowRun& window, InstanceTiming timing = {}) {
        EntryHooks h;
        h.runWindow = [&window](ProgramEntry& m) {
            window = {true, m.showCommand(), m.startupPathText(), m.instanceFolder()};
            return kWindowExit;
        };
        h.elevatedMode = [this](const std::string& line) {
            ++elevatedAsked;
            return runElevatedMode(line, elevated);
        };
        h.options = [this]() -> SettingsStore& {
            built.push_back(std::make_unique<SettingsStore>(dir.str() + "/opt/velumo/velumo"));
            return *built.back();
        };
        h.firstRunIntegration = [this](const SettingsStore& o) {
            firstRuns.push_back(o.port.load());
            EXPECT_EQ(o.displayName(), kProductDisplayName);
        };
        h.instanceFolder = folder();
        h.timing = timing;
        return h;
    }

    test::TempDir dir;
    test::ScopedEnv home{"HOME", dir.str() + "/home"};
    test::ScopedEnv config{"XDG_CONFIG_HOME", dir.str() + "/home/.config"};
    test::FakePrograms fakes;
    IntegrationContext elevated;
    int elevatedAsked = 0;
    std::vector<std::unique_ptr<SettingsStore>> built;  // every settings object the entry asked for
    std::vector<int32_t> firstRuns;
    test::TextSink sink;
};

// In rows without a window startupPathText is null, so it must not be compared with a string
// there.
struct FirstCase {
    std::vector<std::string> args;
    int exitCode;
    int showCommand;              // -1: no window
    const char* startupPathText;  // kept for the pending-send list
};

const FirstCase kFirstInstance[] = {
    {{}, kWindowExit, kShowNoActivate, ""},
    {{"-h"}, kWindowExit, kShowHidden, ""},
    {{"-hide"}, kWindowExit, kShowHidden, "-hide"},  // two characters decide; five are kept
    {{"-H"}, kWindowExit, kShowNoActivate, ""},
    {{"-raa"}, 1, -1, nullptr},
    {{"-rr1"}, 1, -1, nullptr},
    {{"-rr0"}, 0, -1, nullptr},  // nothing there to remove
    {{"-ra1"}, 1, -1, nullptr},
    {{"-ra0"}, 0, -1, nullptr},
    {{"-rfire"}, 1, -1, nullptr},  // its rules are in place (none are needed here)
    {{"-rfi"}, 1, -1, nullptr},    // four characters decide
    {{"-rr1", "/x"}, 1, -1, nullptr},
    {{"-RAA"}, kWindowExit, kShowNoActivate, ""},
    {{"-rA1x"}, kWindowExit, kShowNoActivate, "-rA1x"},
    {{"/abc"}, kWindowExit, kShowNoActivate, ""},    // four characters: not a path to keep
    {{"/文件x"}, kWindowExit, kShowNoActivate, ""},  // four characters, eight bytes
    {{"/abcd"}, kWindowExit, kShowNoActivate, "/abcd"},
    {{"/home/u/a b.txt", "/home/u/文件夹"}, kWindowExit, kShowNoActivate, "/home/u/a b.txt|/home/u/文件夹"},
};

TEST_F(EntryTest, FirstInstanceFollowsTheCommandLineTable) {
    for (const FirstCase& c : kFirstInstance) {
        const std::string line = commandLineOf(c.args);
        SCOPED_TRACE(line);
        // Removes what the previous row left: system files, lock file, recorded tool calls and
        // settings. Otherwise the checks that something is absent would see an earlier row's
        // traces.
        fs::remove_all(dir.path() / "root");
        fs::remove(lockFile());
        fs::remove(fakes.folder() / "ufw.calls");
        built.clear();
        WindowRun window;
        EXPECT_EQ(runEntry(c.args, hooks(window)), c.exitCode);
        const bool elevatedMode = c.showCommand < 0;
        EXPECT_EQ(window.ran, !elevatedMode);
        if (elevatedMode) {
            // Nothing of the user's start: no settings, no instance check.
            EXPECT_TRUE(built.empty());
            EXPECT_FALSE(fs::exists(lockFile()));
            EXPECT_FALSE(fakes.calls("ufw").empty()) << "every elevated mode opens the firewall";
        } else {
            EXPECT_EQ(built.size(), 1u);
            EXPECT_TRUE(fs::exists(lockFile()));
            EXPECT_TRUE(fakes.calls("ufw").empty());
            EXPECT_EQ(window.showCommand, c.showCommand);
            EXPECT_EQ(window.startupPathText, c.startupPathText);
            EXPECT_EQ(window.instanceFolder, folder());
        }
    }
    // One question per row, window rows included, since the count is not reset between rows.
    EXPECT_EQ(elevatedAsked, static_cast<int>(std::size(kFirstInstance)));
}

// An empty text and no text are different results: with an empty one the running instance's
// handler is called once, with none it is not called at all.
struct SecondCase {
    std::vector<std::string> args;
    int exitCode;
    std::optional<std::string> received;  // nothing: the running instance hears nothing
};

const SecondCase kSecondInstance[] = {
    {{}, 0, ""},  // brought to the front only
    {{"-h"}, 0, ""},
    {{"/abc"}, 0, ""},  // four characters: neither handed off nor kept
    {{"-RAA"}, 0, ""},
    {{"/abcd"}, 0, "/abcd"},
    {{"-hide"}, 0, "-hide"},
    {{"/home/u/a b.txt", "/home/u/文件夹"}, 0, "/home/u/a b.txt|/home/u/文件夹"},
    {{"-raa"}, 1, std::nullopt},  // elevated modes skip the instance check
    {{"-rfire"}, 1, std::nullopt},
};

TEST_F(EntryTest, SecondInstanceHandsItsCommandLineToTheRunningOneAndStops) {
    ProgramEntry first("", folder());
    ASSERT_TRUE(first.prepareRun());
    HandOffReceiver receiver(folder(), sink.handler());
    ASSERT_TRUE(receiver.start());
    for (const SecondCase& c : kSecondInstance) {
        const std::string line = commandLineOf(c.args);
        SCOPED_TRACE(line);
        fs::remove_all(dir.path() / "root");
        const std::size_t before = sink.texts().size();
        WindowRun window;
        EXPECT_EQ(runEntry(c.args, hooks(window)), c.exitCode);
        EXPECT_FALSE(window.ran);
        const Texts texts = sink.texts();
        if (c.received) {
            ASSERT_EQ(texts.size(), before + 1);
            EXPECT_EQ(texts.back(), *c.received);
        } else {
            EXPECT_EQ(texts.size(), before);
        }
    }
}

TEST_F(EntryTest, SecondInstanceReturnsOnlyAfterTheWindowHandledTheText) {
    ProgramEntry first("", folder());
    ASSERT_TRUE(first.prepareRun());
    test::TaskThread windowThread;
    HandOffReceiver receiver(
        folder(),
        [&](const std::string& text) {
            std::this_thread::sleep_for(milliseconds(200));
            sink.add(text);
        },
        windowThread.poster());
    ASSERT_TRUE(receiver.start());
    WindowRun window;
    EXPECT_EQ(runEntry({"/home/u/big.iso"}, hooks(window)), 0);
    EXPECT_EQ(sink.texts(), Texts{"/home/u/big.iso"});
}

TEST_F(EntryTest, SecondInstanceWaitsForAReceiverThatIsNotUpYet) {
    ProgramEntry first("", folder());
    ASSERT_TRUE(first.prepareRun());
    HandOffReceiver receiver(folder(), sink.handler());
    std::thread late([&] {
        std::this_thread::sleep_for(milliseconds(150));
        EXPECT_TRUE(receiver.start());
    });
    WindowRun window;
    const auto start = Clock::now();
    EXPECT_EQ(runEntry({"/data/file.bin"}, hooks(window, {100, 10})), 0);
    late.join();
    EXPECT_GE(Clock::now() - start, milliseconds(150));
    EXPECT_FALSE(window.ran);
    EXPECT_EQ(sink.texts(), Texts{"/data/file.bin"});
}

TEST_F(EntryTest, SecondInstanceGivesUpWhenNoReceiverComes) {
    ProgramEntry first("", folder());
    ASSERT_TRUE(first.prepareRun());
    WindowRun window;
    auto start = Clock::now();
    EXPECT_EQ(runEntry({"/data/file.bin"}, hooks(window, {5, 20})), 0);
    const auto retried = Clock::now() - start;
    EXPECT_GE(retried, milliseconds(100));
    EXPECT_LT(retried, milliseconds(2000));
    EXPECT_FALSE(window.ran);

    // A short command line does not wait for the window at all.
    start = Clock::now();
    EXPECT_EQ(runEntry({"-h"}, hooks(window, {20, 50})), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    EXPECT_FALSE(window.ran);
}

TEST_F(EntryTest, FirstRunIntegrationComesOnceAfterTheProductSettings) {
    WindowRun window;
    EXPECT_EQ(runEntry({}, hooks(window)), kWindowExit);
    // The first call has given up its lock on returning, so this one is a first instance again. It
    // finds the settings the first call left in the shared home: two settings objects, but one
    // first run.
    EXPECT_EQ(runEntry({"/abcd"}, hooks(window)), kWindowExit);
    EXPECT_EQ(firstRuns, std::vector<int32_t>{kProductPort});
    ASSERT_EQ(built.size(), 2u);
    EXPECT_TRUE(built[0]->firstRun());
    EXPECT_FALSE(built[1]->firstRun());
    for (const auto& o : built) {
        EXPECT_EQ(o->port, kProductPort);
        EXPECT_EQ(o->autoRecv, kProductAutoRecv);
        EXPECT_EQ(o->pipeName(), kProductPipeName);
    }
}

TEST_F(EntryTest, WithoutAnInstanceFolderTheProgramStillStarts) {
    fs::remove_all(folder());
    WindowRun window;
    // With the folder gone there is neither a lock to find nor a socket to reach, so the start
    // counts as a first instance and keeps its path for the window.
    EXPECT_EQ(runEntry({"/home/u/f.txt"}, hooks(window)), kWindowExit);
    EXPECT_EQ(window.startupPathText, "/home/u/f.txt");
}

// The first instance in a process of its own: it writes every text it is
// handed to `record`, and stays until killed.
[[noreturn]] void firstInstanceChild(const std::string& folder, const std::string& record, int ready) {
    ::alarm(20);  // never outlive a test that went wrong
    ProgramEntry module("", folder);
    if (!module.prepareRun())
        ::_exit(10);
    HandOffReceiver receiver(folder, [&](const std::string& text) {
        std::ofstream(record, std::ios::app) << text << "\n";
    });
    if (!receiver.start())
        ::_exit(11);
    if (::write(ready, "r", 1) != 1)
        ::_exit(12);
    for (;;)
        ::pause();
}

TEST_F(EntryTest, AKilledFirstInstanceLeavesNothingThatBlocksTheNext) {
    const std::string record = dir.str() + "/child-received";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        firstInstanceChild(folder(), record, ready[1]);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    // A second instance in this process hands its path to the child.
    WindowRun window;
    EXPECT_EQ(runEntry({"/home/u/report.pdf"}, hooks(window)), 0);
    EXPECT_FALSE(window.ran);
    EXPECT_EQ(test::readFile(record), "/home/u/report.pdf\n");

    // Killed: no clean-up ran, lock file and socket file stay behind.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(fs::exists(lockFile()));
    ASSERT_TRUE(fs::exists(handOffSocketPath(folder())));

    // The next start is the first instance, and its receiver takes the socket over.
    std::unique_ptr<HandOffReceiver> receiver;
    EntryHooks h = hooks(window, {5, 10});
    h.runWindow = [&](ProgramEntry& m) {
        receiver = std::make_unique<HandOffReceiver>(m.instanceFolder(), sink.handler());
        EXPECT_TRUE(receiver->start());
        // A later instance reaches this one while its window runs.
        WindowRun later;
        EXPECT_EQ(runEntry({"/home/u/next.txt"}, hooks(later, {5, 10})), 0);
        EXPECT_FALSE(later.ran);
        return kWindowExit;
    };
    EXPECT_EQ(runEntry({"/home/u/first.txt"}, h), kWindowExit);
    EXPECT_EQ(sink.texts(), Texts{"/home/u/next.txt"});
}

}  // namespace
}  // namespace velumo
