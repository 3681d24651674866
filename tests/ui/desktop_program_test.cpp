// The built desktop program as a user meets it: started on X servers of the
// test's own (Xvfb), each instance with a home of its own, watched through
// the plain-text report its window writes every tick and driven with real
// clicks (xdotool). Screenshots go to test-artefacts/.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "app/desktop_entries.h"
#include "app/handoff.h"
#include "app/pipe_server.h"
#include "hosts/host_record.h"
#include "support/child_runs.h"
#include "support/cli_process.h"
#include "support/cutting_relay.h"
#include "support/fake_programs.h"
#include "support/host_items.h"
#include "support/netns_socket.h"
#include "support/private_network.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velumo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Line = std::vector<std::string>;
using test::TempDir;

const std::string kDisplayName = "Velumo一键传输";

std::string program() { return fs::canonical(test::builtProgram("velumo")).string(); }

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A process of the test: `argv` with this process's environment plus `env`,
// its output in `logFile`.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logFile) {
        // The first of two entries of a name wins: leave out those `env` sets.
        auto setHere = [&env](const std::string& entry) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            for (const std::string& e : env)
                if (e.rfind(name, 0) == 0)
                    return true;
            return false;
        };
        std::vector<std::string> all(env);
        for (char** e = environ; *e; ++e)
            if (!setHere(*e))
                all.emplace_back(*e);
        std::vector<char*> cargv, cenv;
        for (const auto& a : argv)
            cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        for (const auto& e : all)
            cenv.push_back(const_cast<char*>(e.c_str()));
        cenv.push_back(nullptr);
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execvpe(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
        ::close(log);
    }
    ~Process() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait(2000);
        }
    }
    bool running() {
        if (exited_)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return !exited_;
    }
    void signal(int sig) {
        if (running())
            ::kill(pid_, sig);
    }
    // Exit code; -1 for a signal or when it still runs after `timeoutMs`.
    int wait(int timeoutMs) {
        waitUntil([this] { return !running(); }, timeoutMs);
        return exited_ ? code_ : -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};

// An X server of the test's own, on a display the server picks itself.
class XServer {
public:
    XServer() {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 3);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x640x24", "-br",
                     nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    ~XServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

    bool click(int x, int y) const {
        return test::runProgram({"/usr/bin/env", "DISPLAY=" + display_, "xdotool", "mousemove", std::to_string(x),
                                 std::to_string(y), "click", "1"},
                                {}, 5000)
                   .exitCode == 0;
    }
    // Only a window manager answers for the desktops of the screen.
    bool windowManagerRunning() const {
        return test::runProgram({"/usr/bin/env", "DISPLAY=" + display_, "xdotool", "get_num_desktops"}, {}, 5000)
                   .exitCode == 0;
    }
    void screenshot(const std::string& name) const {
        const std::string file = std::string(VELUMO_ARTEFACT_DIR) + "/" + name;
        const auto shot = test::runProgram({"/usr/bin/env", "import", "-display", display_, "-window", "root", file},
                                           {}, 10000);
        EXPECT_EQ(shot.exitCode, 0) << shot.output;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// One user of the desktop program: a home, the runtime folder, stand-ins
// for the system programs the first run may call, and the report file.
struct User {
    TempDir dir;
    std::string locale = "zh_CN.UTF-8";
    test::FakePrograms fakes{dir.path() / "fakes"};

    User() {
        fs::create_directories(home());
        fs::create_directory(runtime());
        fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
        fakes.add("pkexec", "exit 126");
        fakes.add("ufw", "echo 'Status: inactive'; exit 0");
        fakes.add("firewall-cmd", "echo 'not running'; exit 252");
    }
    std::string home() const { return dir.str() + "/home"; }
    std::string runtime() const { return dir.str() + "/run"; }
    std::string report() const { return dir.str() + "/report.txt"; }
    std::string log() const { return dir.str() + "/velumo.log"; }
    std::string instanceFolder() const { return runtime() + "/velumo"; }
    // The home and the stand-ins first in the search path.
    std::vector<std::string> baseEnv() const {
        const char* path = std::getenv("PATH");
        // A Chinese desktop: the texts these tests look for are the window's own.
        return {"LANG=" + locale, "LC_ALL=", "LC_MESSAGES=", "LANGUAGE=", "HOME=" + home(),
                "XDG_CONFIG_HOME=" + home() + "/.config",
                "XDG_DATA_HOME=" + home() + "/.local/share",
                "PATH=" + fakes.folder().string() + ":" + (path ? path : "/usr/bin:/bin")};
    }
    std::vector<std::string> env(const XServer& x) const {
        std::vector<std::string> e = baseEnv();
        e.insert(e.end(), {"XDG_RUNTIME_DIR=" + runtime(), "DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb",
                           "VELUMO_UI_REPORT=" + report()});
        return e;
    }
    std::unique_ptr<Process> start(const XServer& x, std::vector<std::string> args,
                                   std::vector<std::string> prefix = {}) const {
        prefix.push_back(program());
        prefix.insert(prefix.end(), args.begin(), args.end());
        return std::make_unique<Process>(prefix, env(x), log());
    }
    std::string logText() const { return test::readFile(log()); }

    std::vector<Line> reportLines() const {
        std::vector<Line> lines;
        std::istringstream in(test::readFile(report()));
        for (std::string text; std::getline(in, text);) {
            Line fields;
            std::istringstream f(text);
            for (std::string field; std::getline(f, field, '\t');)
                fields.push_back(field);
            lines.push_back(fields);
        }
        return lines;
    }
    std::vector<Line> linesOf(const std::string& kind) const {
        std::vector<Line> out;
        for (Line& l : reportLines())
            if (!l.empty() && l[0] == kind)
                out.push_back(std::move(l));
        return out;
    }
    // "window" line: shown, active, view, minimised, icon in a tray.
    std::optional<Line> window() const {
        auto w = linesOf("window");
        if (w.empty() || w[0].size() < 4)
            return std::nullopt;
        return w[0];
    }
    bool shown() const { return window() && (*window())[1] == "1"; }
    bool minimised() const { return window() && window()->size() > 4 && (*window())[4] == "1"; }
    bool trayPresent() const { return window() && window()->size() > 5 && (*window())[5] == "1"; }
    // A program of the test on that X server (a window manager, a tray host).
    std::unique_ptr<Process> startBeside(const XServer& x, const std::vector<std::string>& argv) const {
        std::vector<std::string> e = baseEnv();
        e.push_back("DISPLAY=" + x.display());
        return std::make_unique<Process>(argv, e, dir.str() + "/" + argv[0] + ".log");
    }
    std::string view() const { return window() ? (*window())[3] : std::string(); }
    std::optional<std::pair<int, int>> buttonAt(int id) const {
        for (const Line& l : linesOf("button"))
            if (l.size() >= 5 && l[1] == std::to_string(id) && l[2] == "1")
                return std::make_pair(std::stoi(l[3]), std::stoi(l[4]));
        return std::nullopt;
    }
};

// A session bus of the test's own for one user's programs; its address is
// empty when dbus-daemon did not start.
class SessionBus {
public:
    explicit SessionBus(const User& user)
        : log_(user.dir.str() + "/bus.log"),
          daemon_({"dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=1"}, user.baseEnv(), log_) {
        waitUntil(
            [&] {
                const std::string text = test::readFile(log_);
                const auto end = text.find('\n');
                address_ = end == std::string::npos ? std::string() : text.substr(0, end);
                return !address_.empty();
            },
            10000);
    }
    const std::string& address() const { return address_; }

private:
    std::string log_;
    Process daemon_;
    std::string address_;
};

std::string findFileNamed(const fs::path& root, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file() && it->path().filename() == name)
            return it->path().string();
    return {};
}

// Lines of a log that are not the program's own (a toolkit's warnings).
std::vector<std::string> foreignLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("velumo: ", 0) != 0)
            lines.push_back(line);
    return lines;
}

// Writes `file` and sends it to the program on this machine from a sender
// with a home of its own.
test::ChildRun sendFromLoopback(const std::string& file, const std::string& content) {
    std::ofstream(file) << content;
    TempDir senderHome;
    return test::runProgram({test::builtProgram("velumo-cli"), "send", "127.0.0.1", file},
                            {"HOME=" + senderHome.str()}, 15000);
}

std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

TEST(DesktopProgram, ElevatedAllWritesEveryEntryForAllUsersAndEndsWithOne) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace over the system folders";
    User user;
    TempDir root;
    fs::create_directories(root.path() / "usr/share");
    fs::create_directories(root.path() / "etc/xdg");
    // The system folders are bind mounts of the temporary root, seen by this
    // one run only; pkexec would give no display and another home.
    const std::string script = "mount --make-rprivate / && mount --bind \"$1/usr/share\" /usr/share && "
                               "mount --bind \"$1/etc/xdg\" /etc/xdg && exec \"$2\" -raa";
    std::vector<std::string> argv{"/usr/bin/env", "-u", "DISPLAY", "XDG_RUNTIME_DIR=" + user.runtime()};
    for (const std::string& e : user.baseEnv())
        argv.push_back(e);
    argv.insert(argv.end(), {"unshare", "--mount", "sh", "-c", script, "sh", root.str(), program()});
    const auto run = test::runProgram(argv, {}, 20000);
    if (run.exitCode != 1 && run.output.find("unshare") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace: " << run.output;
    EXPECT_EQ(run.exitCode, 1) << run.output;

    DesktopEntries system(systemEntryPlaces(root.str()));
    EXPECT_TRUE(system.testMenu(program(), kDisplayName, "velumo"));
    EXPECT_TRUE(system.testAutostart(program(), "velumo"));
    const std::string autostart = test::readFile(root.path() / "etc/xdg/autostart/velumo.desktop");
    EXPECT_NE(autostart.find("Exec=" + program() + " -h"), std::string::npos) << autostart;
    // An elevated mode is not a start: no settings, nothing in the home.
    EXPECT_FALSE(fs::exists(user.home() + "/.config"));
    EXPECT_FALSE(fs::exists(user.instanceFolder()));
}

TEST(DesktopProgram, FirstStartHiddenThenSecondInstancesHandOffAndClosingOnlyHides) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    User user;
    const std::string file = user.home() + "/报告 final.txt";
    std::ofstream(file) << bytes(1234);

    auto first = user.start(x, {"-h"});
    ASSERT_TRUE(waitUntil([&] { return user.window().has_value(); }, 15000)) << user.logText();
    EXPECT_FALSE(user.shown()) << "-h starts hidden";
    EXPECT_EQ(user.view(), "transfer");

    // The first start installed the user's entries with no elevated run.
    {
        test::ScopedEnv home("HOME", user.home());
        test::ScopedEnv config("XDG_CONFIG_HOME", user.home() + "/.config");
        test::ScopedEnv data("XDG_DATA_HOME", user.home() + "/.local/share");
        DesktopEntries entries(userEntryPlaces());
        EXPECT_TRUE(entries.testMenu(program(), kDisplayName, "velumo"));
        EXPECT_TRUE(entries.testAutostart(program(), "velumo"));
    }
    EXPECT_NE(test::readFile(user.home() + "/.config/autostart/velumo.desktop").find("Exec=" + program() + " -h"),
              std::string::npos);
    EXPECT_TRUE(user.fakes.calls("pkexec").empty());

    // Exactly four characters: the running window comes to the front, with
    // nothing handed over.
    auto shortLine = user.start(x, {"/abc"});
    EXPECT_EQ(shortLine->wait(10000), 0);
    EXPECT_TRUE(waitUntil([&] { return user.shown(); }, 3000));
    EXPECT_TRUE(user.linesOf("pending").empty());
    EXPECT_EQ(user.view(), "transfer");

    auto second = user.start(x, {file});
    EXPECT_EQ(second->wait(10000), 0);
    ASSERT_TRUE(waitUntil([&] { return !user.linesOf("pending").empty(); }, 3000)) << test::readFile(user.report());
    EXPECT_EQ(user.linesOf("pending"), (std::vector<Line>{{"pending", "1", file, "1.2K"}}));
    EXPECT_EQ(user.view(), "selection");
    EXPECT_TRUE(first->running());
    x.screenshot("desktop_handoff.png");

    // With a tray host the close button hides; the program goes on and
    // still takes hand-offs.
    auto tray = user.startBeside(x, {"trayer", "--edge", "top"});
    ASSERT_TRUE(waitUntil([&] { return user.trayPresent(); }, 5000)) << test::readFile(user.report());
    const auto close = user.buttonAt(211);
    ASSERT_TRUE(close);
    ASSERT_TRUE(x.click(close->first, close->second));
    EXPECT_TRUE(waitUntil([&] { return !user.shown(); }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(first->running());
    auto third = user.start(x, {});
    EXPECT_EQ(third->wait(10000), 0);
    EXPECT_TRUE(waitUntil([&] { return user.shown(); }, 3000));

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(5000), 0) << user.logText();
    EXPECT_FALSE(fs::exists(handOffSocketPath(user.instanceFolder())));
}

// A desktop without a tray host (stock GNOME, many Wayland sessions) under a
// window manager: closing minimises, so the task bar can bring the window
// back, and the title area's menu ends the program with 0.
TEST(DesktopProgram, WithoutATrayClosingMinimisesAndTheWindowMenuQuits) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    User user;
    auto manager = user.startBeside(x, {"openbox", "--sm-disable"});
    // The window manager first, as on a desktop: a window it takes over
    // later moves by its frame after the report gave the button's place.
    ASSERT_TRUE(waitUntil([&] { return x.windowManagerRunning(); }, 5000));
    auto app = user.start(x, {});
    ASSERT_TRUE(waitUntil([&] { return user.shown(); }, 15000)) << user.logText();
    EXPECT_FALSE(user.trayPresent());
    x.screenshot("no_tray_window.png");

    const auto close = user.buttonAt(211);
    ASSERT_TRUE(close);
    ASSERT_TRUE(x.click(close->first, close->second));
    EXPECT_TRUE(waitUntil([&] { return user.minimised(); }, 3000)) << test::readFile(user.report());
    EXPECT_TRUE(app->running());

    // Back through a second start, then "退出velumo" from the title area.
    EXPECT_EQ(user.start(x, {})->wait(10000), 0);
    ASSERT_TRUE(waitUntil([&] { return user.shown() && !user.minimised(); }, 3000)) << test::readFile(user.report());
    const auto titleArea = user.buttonAt(211);
    ASSERT_TRUE(titleArea);
    const auto key = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/env", "DISPLAY=" + x.display(), "xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::runProgram(argv, {}, 5000).exitCode == 0;
    };
    ASSERT_TRUE(key({"mousemove", std::to_string(titleArea->first - 120), std::to_string(titleArea->second),
                     "click", "3"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    x.screenshot("no_tray_window_menu.png");
    ASSERT_TRUE(key({"key", "Down", "Return"}));
    EXPECT_EQ(app->wait(5000), 0) << user.logText();
    // Nothing of the toolkit's on X11 either (the shape is a mask there).
    EXPECT_EQ(foreignLines(user.logText()), std::vector<std::string>()) << user.logText();
}

// The D-Bus tray of KDE (and of GNOME with its extension): with a
// StatusNotifierWatcher on the session bus and no X tray at all, the icon
// registers there and closing hides the window as with a tray.
TEST(DesktopProgram, TheIconRegistersWithAStatusNotifierWatcherAndClosingHides) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    User user;
    SessionBus bus(user);
    const std::string address = bus.address();
    ASSERT_FALSE(address.empty()) << "dbus-daemon did not start";
    std::vector<std::string> env = user.baseEnv();
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    const std::string watcherLog = user.dir.str() + "/watcher.log";
    Process watcher({FAKE_STATUS_WATCHER}, env, watcherLog);
    ASSERT_TRUE(waitUntil([&] { return test::readFile(watcherLog).find("ready") != std::string::npos; }, 10000));

    std::vector<std::string> appEnv = user.env(x);
    appEnv.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    Process app({program()}, appEnv, user.log());
    ASSERT_TRUE(waitUntil([&] { return user.shown(); }, 15000)) << user.logText();
    EXPECT_TRUE(waitUntil([&] { return test::readFile(watcherLog).find("registered ") != std::string::npos; }, 10000))
        << test::readFile(watcherLog) << user.logText();
    EXPECT_TRUE(waitUntil([&] { return user.trayPresent(); }, 5000)) << test::readFile(user.report());

    const auto close = user.buttonAt(211);
    ASSERT_TRUE(close);
    ASSERT_TRUE(x.click(close->first, close->second));
    EXPECT_TRUE(waitUntil([&] { return !user.shown(); }, 3000)) << test::readFile(user.report());
    EXPECT_FALSE(user.minimised());
    EXPECT_TRUE(app.running());
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(5000), 0) << user.logText();
}

// A finished receive on a desktop with a notification service (GNOME's
// notification-daemon on the X server): the desktop shows the notice, with
// the file's name and its sender, and the service took it.
TEST(DesktopProgram, AFinishedReceiveIsANoticeOfTheDesktopsNotificationService) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    const std::string service = "/usr/lib/notification-daemon/notification-daemon";
    if (!fs::exists(service))
        GTEST_SKIP() << "notification-daemon is not installed";
    XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    User user;
    SessionBus bus(user);
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    std::vector<std::string> env = user.baseEnv();
    env.insert(env.end(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "DISPLAY=" + x.display()});
    Process notices({service}, env, user.dir.str() + "/notices.log");

    std::vector<std::string> appEnv = user.env(x);
    appEnv.insert(appEnv.end(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "VELUMO_DEBUG=1"});
    Process app({program()}, appEnv, user.log());
    ASSERT_TRUE(waitUntil([&] { return user.shown(); }, 15000)) << user.logText();
    const auto sent = sendFromLoopback(user.dir.str() + "/报告.txt", "notice");
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto rows = user.linesOf("log");
            return !rows.empty() && rows[0].size() > 1 && rows[0][1] == "4";
        },
        10000))
        << test::readFile(user.report());
    const auto shownNotice = [&] {
        const auto found = test::runProgram({"/usr/bin/env", "DISPLAY=" + x.display(), "xdotool", "search",
                                             "--onlyvisible", "--class", "notification-daemon"},
                                            {}, 5000);
        return found.exitCode == 0;
    };
    EXPECT_TRUE(waitUntil(shownNotice, 5000)) << user.logText();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    x.screenshot("notification.png");
    EXPECT_EQ(user.logText().find("Notifications.Notify:"), std::string::npos) << user.logText();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(5000), 0) << user.logText();
}

// `env` asking for the display platform `name`.
std::vector<std::string> withPlatform(std::vector<std::string> env, const std::string& name) {
    for (std::string& e : env)
        if (e.rfind("QT_QPA_PLATFORM=", 0) == 0)
            e = "QT_QPA_PLATFORM=" + name;
    return env;
}

// A start that asks for Wayland only, with no compositor on the socket:
// the window opens all the same, on the X server of the session.
TEST(DesktopProgram, AWaylandOnlyStartWithNoCompositorOpensOnTheXServer) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    User user;
    std::vector<std::string> env = withPlatform(user.env(x), "wayland");
    env.push_back("WAYLAND_DISPLAY=" + user.runtime() + "/no-compositor");
    Process app({program()}, env, user.log());
    ASSERT_TRUE(waitUntil([&] { return user.shown(); }, 15000)) << user.logText();
    const auto found = test::runProgram(
        {"/usr/bin/env", "DISPLAY=" + x.display(), "xdotool", "search", "--onlyvisible", "--name", "."}, {}, 5000);
    EXPECT_EQ(found.exitCode, 0) << found.output << user.logText();
    x.screenshot("wayland_only_start.png");
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(5000), 0) << user.logText();
}

// A start outside X11 with no tray (here offscreen, as Wayland without a
// tray host) says nothing of a tray it does not have.
TEST(DesktopProgram, AStartWithoutX11OrATrayPrintsNoTrayWarning) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    User user;
    std::vector<std::string> env = withPlatform(user.env(x), "offscreen");
    Process app({program()}, env, user.log());
    ASSERT_TRUE(waitUntil([&] { return user.shown(); }, 15000)) << user.logText();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(5000), 0) << user.logText();
    EXPECT_EQ(user.logText().find("systemTrayWindowChanged"), std::string::npos) << user.logText();
    // Nor of a window mask it cannot apply, nor anything else of the toolkit's.
    EXPECT_EQ(foreignLines(user.logText()), std::vector<std::string>()) << user.logText();
}

// A Wayland compositor of the test's own (weston, headless) with its socket
// in `runtimeDir`; `socket()` is empty when it did not come up.
class WaylandCompositor {
public:
    WaylandCompositor(const User& user, const std::string& runtimeDir) {
        std::vector<std::string> env = user.baseEnv();
        // The headless back end only: no nested run on a display of the machine.
        env.insert(env.end(), {"XDG_RUNTIME_DIR=" + runtimeDir, "DISPLAY=", "WAYLAND_DISPLAY="});
        log_ = user.dir.str() + "/weston.log";
        weston_ = std::make_unique<Process>(
            std::vector<std::string>{"weston", "--backend=headless-backend.so", "--socket=velumo-test",
                                     "--idle-time=0", "--width=1024", "--height=640"},
            env, log_);
        const std::string path = runtimeDir + "/velumo-test";
        if (waitUntil([&] { return fs::exists(path) || !weston_->running(); }, 10000) && weston_->running())
            socket_ = "velumo-test";
    }
    const std::string& socket() const { return socket_; }
    std::string logText() const { return test::readFile(log_); }

private:
    std::string log_;
    std::unique_ptr<Process> weston_;
    std::string socket_;
};

// On a Wayland compositor without a tray the start says nothing of a tray,
// and a start hidden comes back through a second start.
TEST(DesktopProgram, OnAWaylandCompositorASecondStartBringsTheWindowBackWithNoTrayWarning) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    User user;
    WaylandCompositor compositor(user, user.runtime());
    if (compositor.socket().empty())
        GTEST_SKIP() << "weston (headless) did not start: " << compositor.logText();
    std::vector<std::string> env = user.baseEnv();
    // No X server at all: a failed Wayland connection ends offscreen, not on X.
    env.insert(env.end(), {"XDG_RUNTIME_DIR=" + user.runtime(), "WAYLAND_DISPLAY=" + compositor.socket(),
                           "DISPLAY=", "QT_QPA_PLATFORM=wayland", "VELUMO_UI_REPORT=" + user.report()});
    Process first({program(), "-h"}, env, user.log());
    ASSERT_TRUE(waitUntil([&] { return user.window().has_value(); }, 15000)) << user.logText();
    EXPECT_FALSE(user.shown());
    EXPECT_FALSE(user.trayPresent());

    Process second({program()}, env, user.dir.str() + "/second.log");
    EXPECT_EQ(second.wait(10000), 0) << test::readFile(user.dir.str() + "/second.log");
    EXPECT_TRUE(waitUntil([&] { return user.shown(); }, 3000)) << test::readFile(user.report());
    EXPECT_TRUE(first.running());

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(5000), 0) << user.logText();
    const std::string log = user.logText();
    EXPECT_EQ(log.find("systemTrayWindowChanged"), std::string::npos) << log;
    // Offscreen would mean the compositor was never used.
    EXPECT_EQ(log.find("offscreen"), std::string::npos) << log;
    EXPECT_EQ(foreignLines(log), std::vector<std::string>()) << log;
}

// A tiling compositor of the test's own (sway, headless, no input devices).
// Sway refuses to run as root: there it runs as user 1000 of a user
// namespace of its own, whose files still belong to the test's user.
class TilingCompositor {
public:
    explicit TilingCompositor(const User& user) : runtime_(user.runtime()), log_(user.dir.str() + "/sway.log") {
        const std::string config = user.dir.str() + "/sway.conf";
        std::ofstream(config) << "output HEADLESS-1 resolution 1024x640\nxwayland disable\n";
        std::vector<std::string> env = user.baseEnv();
        env.insert(env.end(), {"XDG_RUNTIME_DIR=" + runtime_, "DISPLAY=", "WAYLAND_DISPLAY=", "WLR_BACKENDS=headless",
                               "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
        std::vector<std::string> argv{"sway", "-c", config};
        if (::geteuid() == 0)
            argv.insert(argv.begin(), {"unshare", "--user", "--map-user=1000", "--map-group=1000"});
        sway_ = std::make_unique<Process>(argv, env, log_);
        waitUntil(
            [&] {
                std::error_code ec;
                for (const auto& entry : fs::directory_iterator(runtime_, ec)) {
                    const std::string name = entry.path().filename().string();
                    if (name.rfind("sway-ipc.", 0) == 0)
                        ipc_ = entry.path().string();
                    else if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos)
                        socket_ = name;
                }
                return (!ipc_.empty() && !socket_.empty()) || !sway_->running();
            },
            10000);
        if (!sway_->running() || ipc_.empty())
            socket_.clear();
    }
    const std::string& socket() const { return socket_; }
    std::string logText() const { return test::readFile(log_); }
    std::vector<std::string> clientEnv() const {
        return {"XDG_RUNTIME_DIR=" + runtime_, "WAYLAND_DISPLAY=" + socket_, "SWAYSOCK=" + ipc_};
    }
    test::ChildRun run(const std::vector<std::string>& argv) const { return test::runProgram(argv, clientEnv(), 10000); }

    // The program's windows as the compositor manages them.
    struct View {
        std::string title;
        bool floating = false;
        int width = 0, height = 0;
    };
    std::vector<View> views() const {
        const auto tree = run({"/usr/bin/swaymsg", "-r", "-t", "get_tree"});
        Json::Value root;
        std::istringstream in(tree.output);
        std::vector<View> out;
        if (tree.exitCode != 0 || !Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr))
            return out;
        std::function<void(const Json::Value&)> walk = [&](const Json::Value& node) {
            if (node["app_id"].asString() == "velumo")
                out.push_back({node["name"].asString(), node["type"].asString() == "floating_con",
                               node["rect"]["width"].asInt(), node["rect"]["height"].asInt()});
            for (const char* kind : {"nodes", "floating_nodes"})
                for (const Json::Value& child : node[kind])
                    walk(child);
        };
        walk(root);
        return out;
    }
    void screenshot(const std::string& name) const {
        // A window the compositor has just taken may not be drawn yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto shot = run({"/usr/bin/grim", std::string(VELUMO_ARTEFACT_DIR) + "/" + name});
        EXPECT_EQ(shot.exitCode, 0) << shot.output;
    }

private:
    std::string runtime_;
    std::string log_;
    std::unique_ptr<Process> sway_;
    std::string socket_;
    std::string ipc_;
};

std::string describe(const std::vector<TilingCompositor::View>& views) {
    std::string text;
    for (const auto& v : views)
        text += v.title + (v.floating ? " floating " : " tiled ") + std::to_string(v.width) + "x" +
                std::to_string(v.height) + "; ";
    return text;
}

// A tiling compositor without a tray, where minimising does nothing: the
// window and the own popups float at their own size instead of being tiled;
// Esc hides the window and the popup says the way back, which a second
// start takes; the compositor's close hides it too.
TEST(DesktopProgram, OnATilingCompositorTheWindowAndPopupsFloatAndASecondStartUndoesEsc) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    for (const char* tool : {"/usr/bin/sway", "/usr/bin/wtype", "/usr/bin/grim"})
        if (!fs::exists(tool))
            GTEST_SKIP() << tool << " is not installed";
    User user;
    TilingCompositor sway(user);
    if (sway.socket().empty())
        GTEST_SKIP() << "sway (headless) did not start: " << sway.logText();
    std::vector<std::string> env = user.baseEnv();
    // No session bus: no notification service, so the program's own popup.
    env.insert(env.end(), {"XDG_RUNTIME_DIR=" + user.runtime(), "WAYLAND_DISPLAY=" + sway.socket(), "DISPLAY=",
                           "QT_QPA_PLATFORM=wayland", "DBUS_SESSION_BUS_ADDRESS=", "VELUMO_UI_REPORT=" + user.report()});
    Process app({program()}, env, user.log());
    ASSERT_TRUE(waitUntil([&] { return user.shown(); }, 15000)) << user.logText();
    const auto mainWindow = [&] {
        for (const auto& v : sway.views())
            if (v.title == kDisplayName)
                return std::optional<TilingCompositor::View>(v);
        return std::optional<TilingCompositor::View>();
    };
    const auto popups = [&] {
        std::vector<TilingCompositor::View> found;
        for (const auto& v : sway.views())
            if (v.title != kDisplayName)
                found.push_back(v);
        return found;
    };
    ASSERT_TRUE(waitUntil([&] { return mainWindow().has_value(); }, 5000)) << describe(sway.views());
    EXPECT_TRUE(mainWindow()->floating) << describe(sway.views());
    EXPECT_EQ(std::make_pair(mainWindow()->width, mainWindow()->height), std::make_pair(722, 439));
    sway.screenshot("sway_main_window.png");

    // A receive while the window is in front: the popup floats.
    const auto sent = sendFromLoopback(user.dir.str() + "/报告.txt", "popup");
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    ASSERT_TRUE(waitUntil([&] { return !popups().empty(); }, 10000)) << describe(sway.views()) << user.logText();
    for (const auto& v : sway.views())
        EXPECT_TRUE(v.floating) << describe(sway.views());
    sway.screenshot("sway_arrival_popup.png");
    ASSERT_TRUE(waitUntil([&] { return popups().empty(); }, 10000)) << describe(sway.views());

    // Esc from a keyboard the compositor gets only now (wtype's own, given
    // time to reach the program before the key; a key that came too early
    // is lost, so it is sent again).
    const auto focus = sway.run({"/usr/bin/swaymsg", "[title=\"^" + kDisplayName + "$\"] focus"});
    ASSERT_EQ(focus.exitCode, 0) << focus.output;
    for (int attempt = 0; attempt < 3 && user.shown(); ++attempt) {
        const auto esc = sway.run({"/usr/bin/wtype", "-s", "1000", "-k", "Escape"});
        ASSERT_EQ(esc.exitCode, 0) << esc.output;
        waitUntil([&] { return !user.shown(); }, 2000);
    }
    ASSERT_FALSE(user.shown()) << test::readFile(user.report());
    EXPECT_FALSE(user.minimised());
    // The way back, in a popup with no window to belong to: it floats all the same.
    ASSERT_TRUE(waitUntil([&] { return !popups().empty() && !mainWindow(); }, 5000)) << describe(sway.views());
    for (const auto& v : sway.views())
        EXPECT_TRUE(v.floating) << describe(sway.views());
    sway.screenshot("sway_way_back.png");

    Process second({program()}, env, user.dir.str() + "/second.log");
    EXPECT_EQ(second.wait(10000), 0) << test::readFile(user.dir.str() + "/second.log");
    EXPECT_TRUE(waitUntil([&] { return user.shown() && mainWindow().has_value(); }, 5000))
        << test::readFile(user.report());
    EXPECT_TRUE(app.running());
    // The compositor's own close (Mod+Shift+Q) only hides it as well.
    const auto close = sway.run({"/usr/bin/swaymsg", "[title=\"^" + kDisplayName + "$\"] kill"});
    ASSERT_EQ(close.exitCode, 0) << close.output;
    EXPECT_TRUE(waitUntil([&] { return !user.shown() && !mainWindow(); }, 5000)) << describe(sway.views());
    EXPECT_TRUE(app.running());

    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(5000), 0) << user.logText();
    EXPECT_EQ(foreignLines(user.logText()), std::vector<std::string>()) << user.logText();
}

// A tray host that comes after the program (a panel started later) gets
// the icon, and closing hides the window again.
TEST(DesktopProgram, ATrayHostStartedLaterGetsTheIconAndClosingHides) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    User user;
    auto manager = user.startBeside(x, {"openbox", "--sm-disable"});
    ASSERT_TRUE(waitUntil([&] { return x.windowManagerRunning(); }, 5000));
    auto app = user.start(x, {});
    ASSERT_TRUE(waitUntil([&] { return user.shown(); }, 15000)) << user.logText();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(user.trayPresent());

    auto tray = user.startBeside(x, {"trayer", "--edge", "top", "--widthtype", "request"});
    ASSERT_TRUE(waitUntil([&] { return user.trayPresent(); }, 5000)) << test::readFile(user.report());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    x.screenshot("tray_started_later.png");
    const auto close = user.buttonAt(211);
    ASSERT_TRUE(close);
    ASSERT_TRUE(x.click(close->first, close->second));
    EXPECT_TRUE(waitUntil([&] { return !user.shown(); }, 3000)) << test::readFile(user.report());
    EXPECT_FALSE(user.minimised());
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(5000), 0) << user.logText();
}

// The icon's own menu: "退出velumo" is a normal end, status 0.
TEST(DesktopProgram, TheTrayMenusExitEndsWithZero) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    User user;
    auto tray = user.startBeside(x, {"trayer", "--edge", "top", "--widthtype", "request"});
    auto app = user.start(x, {});
    ASSERT_TRUE(waitUntil([&] { return !user.linesOf("tray").empty(); }, 15000))
        << test::readFile(user.report()) << user.logText();
    const auto xdotool = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/env", "DISPLAY=" + x.display(), "xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::runProgram(argv, {}, 5000).exitCode == 0;
    };
    auto exitItem = [&]() -> std::optional<Line> {
        for (const Line& l : user.linesOf("menu"))
            if (l.size() == 4 && l[1] == "退出velumo")
                return l;
        return std::nullopt;
    };
    // The icon's place is known once the tray host has taken it in; until
    // then a click may miss it.
    ASSERT_TRUE(waitUntil(
        [&] {
            const Line icon = user.linesOf("tray").at(0);
            xdotool({"mousemove", icon.at(1), icon.at(2)});
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            xdotool({"click", "3"});
            return waitUntil([&] { return exitItem().has_value(); }, 1000);
        },
        10000))
        << test::readFile(user.report());
    x.screenshot("tray_menu.png");
    EXPECT_TRUE(app->running());
    ASSERT_TRUE(xdotool({"mousemove", (*exitItem())[2], (*exitItem())[3], "click", "1"}));
    EXPECT_EQ(app->wait(5000), 0) << user.logText();
}

bool hasBox(const User& user, const std::string& caption, const std::string& text) {
    for (const Line& l : user.linesOf("box"))
        if (l.size() == 3 && l[1] == caption && l[2] == text)
            return true;
    return false;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// A data folder that cannot be made (here the settings home is a file): the
// box says so, and the program goes on with its window.
TEST(DesktopProgram, ADataFolderThatCannotBeMadeIsShownInABox) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    User user;
    const std::string notAFolder = user.home() + "/config-file";
    std::ofstream(notAFolder) << "x";
    std::vector<std::string> env = user.env(x);
    for (std::string& e : env)
        if (e.rfind("XDG_CONFIG_HOME=", 0) == 0)
            e = "XDG_CONFIG_HOME=" + notAFolder;
    Process app({program()}, env, user.log());
    ASSERT_TRUE(waitUntil([&] { return hasBox(user, "Error", "无权限建立配置文件,目录不可写"); }, 15000))
        << test::readFile(user.report()) << user.logText();
    EXPECT_TRUE(user.shown());
    EXPECT_EQ(user.linesOf("box").size(), 1u) << test::readFile(user.report());
    x.screenshot("no_data_folder.png");
    EXPECT_NE(user.logText().find("Error: 无权限建立配置文件,目录不可写"), std::string::npos) << user.logText();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(5000), 0) << user.logText();
}

// Port 8683 is taken (here by the test itself): a box names the port and
// the process that holds it, and says that sending goes on; the window
// opens all the same.
TEST(DesktopProgram, APortThatIsTakenIsShownInABoxWithWhatHoldsIt) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8683);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(holder, 1), 0);
    std::string command;
    std::getline(std::ifstream("/proc/self/comm"), command);

    XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    User user;
    Process app({program()}, user.env(x), user.log());
    const std::string text = "端口 8683 已被占用: " + command + " (进程 " + std::to_string(::getpid()) +
                             ") 正在使用它。  本机现在收不到文件, 别人也看不到本机; 发送文件不受影响。";
    ASSERT_TRUE(waitUntil([&] { return hasBox(user, "提示", text); }, 15000))
        << test::readFile(user.report()) << user.logText();
    EXPECT_TRUE(user.shown());
    x.screenshot("port_taken.png");
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(5000), 0) << user.logText();
    ::close(holder);
}

// Every place of the runtime folder is taken: $XDG_RUNTIME_DIR/velumo and
// /tmp/velumo-<uid> by another user, ~/.cache is a file. Said once on
// standard error and once in a box; the window still opens.
TEST(DesktopProgram, NoRuntimeFolderOfOurOwnIsSaidOnceInABox) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for folders of another user and a private mount namespace";
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    User user;
    const std::string others = user.dir.str() + "/others";
    for (const std::string& folder : {user.instanceFolder(), others}) {
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    std::ofstream(user.home() + "/.cache") << "x";
    // Another user's folder in place of /tmp/velumo-<uid>, seen by this run only.
    const std::string script =
        "t=/tmp/velumo-$(id -u); mount --make-rprivate / && { [ -d \"$t\" ] || mkdir -m 700 \"$t\"; } && "
        "mount --bind \"$1\" \"$t\" && exec \"$2\"";
    Process app({"unshare", "--mount", "sh", "-c", script, "sh", others, program()}, user.env(x), user.log());
    const std::string notice = "没有可用的运行目录";
    const bool boxed = waitUntil(
        [&] { return hasBox(user, "Error", "没有可用的运行目录: 用户列表、其他实例与单实例检查都不可用"); }, 15000);
    if (!boxed && user.logText().find("unshare") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace: " << user.logText();
    ASSERT_TRUE(boxed) << test::readFile(user.report()) << user.logText();
    EXPECT_TRUE(user.shown());
    EXPECT_EQ(user.linesOf("box").size(), 1u) << test::readFile(user.report());
    x.screenshot("no_runtime_folder.png");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // discovery's pipes have failed by now
    EXPECT_EQ(occurrences(user.logText(), notice), 1u) << user.logText();
    EXPECT_NE(user.logText().find("/tmp/velumo-0"), std::string::npos) << user.logText();
    EXPECT_FALSE(fs::exists(user.home() + "/.cache/velumo-run"));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(5000), 0) << user.logText();
}

// Two machines: a network namespace each, joined by a veth pair and nothing
// else; each instance has its own X server so their windows do not overlap.
class TwoMachines : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        VELUMO_REQUIRE_PRIVATE_NETWORK();
        const std::string id = std::to_string(::getpid());
        nsA_ = "velumo-a-" + id;
        nsB_ = "velumo-b-" + id;
        const std::string va = "vva" + id, vb = "vvb" + id;
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "netns", "add", nsA_},
            {"ip", "netns", "add", nsB_},
            {"ip", "link", "add", va, "type", "veth", "peer", "name", vb},
            {"ip", "link", "set", va, "netns", nsA_},
            {"ip", "link", "set", vb, "netns", nsB_},
            {"ip", "-n", nsA_, "addr", "add", "10.213.200.1/30", "dev", va},
            {"ip", "-n", nsB_, "addr", "add", "10.213.200.2/30", "dev", vb},
            {"ip", "-n", nsA_, "link", "set", va, "up"},
            {"ip", "-n", nsB_, "link", "set", vb, "up"},
            {"ip", "-n", nsA_, "link", "set", "lo", "up"},
            {"ip", "-n", nsB_, "link", "set", "lo", "up"},
        };
        for (const auto& step : steps) {
            std::vector<std::string> argv{"/usr/bin/env"};
            argv.insert(argv.end(), step.begin(), step.end());
            const auto r = test::runProgram(argv, {}, 5000);
            if (r.exitCode != 0)
                GTEST_SKIP() << "cannot build the test network: " << step[1] << " " << step[2] << ": " << r.output;
        }
    }
    void TearDown() override {
        for (const std::string& ns : {nsA_, nsB_})
            if (!ns.empty())
                test::runProgram({"/usr/bin/env", "ip", "netns", "del", ns}, {}, 5000);
    }
    std::vector<std::string> in(const std::string& ns) const { return {"ip", "netns", "exec", ns}; }

    std::string nsA_, nsB_;
};

// Picks the other machine in `sender`'s window (as discovery would report
// it: a record on the user-record pipe) and presses Send.
void sendToOtherMachine(const User& sender, const XServer& x, const std::string& address) {
    const HostRecord peer = test::makeHost("M_MACHINE_B", "乙的电脑", address,
                                           {.source = kSourceContacted, .workGroup = "WORKGROUP", .version = test::kThisVersion});
    const PublishResult sent = publishUserRecord(sender.instanceFolder(), "VELUMOT_pipe_changeuserlist",
                                                 encodeRecord(peer), kUserRecordTrailer,
                                                 recordPublishRetry(kOptionsPublishAttempts));
    ASSERT_TRUE(sent.sent) << "error " << sent.lastError;

    auto peerRow = [&]() -> std::optional<Line> {
        for (const Line& l : sender.linesOf("user"))
            if (l.size() >= 6 && l[1] == "M_MACHINE_B")
                return l;
        return std::nullopt;
    };
    ASSERT_TRUE(waitUntil([&] { return peerRow().has_value(); }, 8000)) << test::readFile(sender.report());
    ASSERT_TRUE(x.click(std::stoi((*peerRow())[4]), std::stoi((*peerRow())[5])));
    ASSERT_TRUE(waitUntil([&] { return (*peerRow())[3] == "1"; }, 3000)) << test::readFile(sender.report());
    const auto sendButton = sender.buttonAt(208);
    ASSERT_TRUE(sendButton);
    ASSERT_TRUE(x.click(sendButton->first, sendButton->second));
}

TEST_F(TwoMachines, AFileSentFromOneWindowArrivesInTheOthersLogAndSaveFolder) {
    XServer xA, xB;
    ASSERT_FALSE(xA.display().empty() || xB.display().empty()) << "Xvfb did not start";
    User a, b;
    const std::string content = bytes(300000);
    const std::string file = a.home() + "/照片 2024.bin";
    std::ofstream(file, std::ios::binary) << content;

    auto receiver = b.start(xB, {}, in(nsB_));
    auto sender = a.start(xA, {file}, in(nsA_));
    ASSERT_TRUE(waitUntil([&] { return a.window() && b.window(); }, 15000)) << a.logText() << b.logText();
    EXPECT_EQ(a.linesOf("pending").size(), 1u);

    sendToOtherMachine(a, xA, "10.213.200.2");
    if (HasFatalFailure())
        return;

    // Sent (3) on one side, received (4) on the other, and the same bytes
    // in the receiver's save folder (its Desktop at the first run).
    auto rowState = [](const User& u) {
        const auto rows = u.linesOf("log");
        return rows.empty() || rows[0].size() < 2 ? std::string() : rows[0][1];
    };
    EXPECT_TRUE(waitUntil([&] { return rowState(a) == "3" && rowState(b) == "4"; }, 20000))
        << test::readFile(a.report()) << test::readFile(b.report()) << a.logText() << b.logText();
    const std::string stored = findFileNamed(b.home() + "/Desktop", "照片 2024.bin");
    ASSERT_FALSE(stored.empty()) << "nothing under the receiver's save folder";
    EXPECT_EQ(test::readFile(stored), content);
    // One row per transfer: the announcement reaches the window by one road.
    const auto received = b.linesOf("log");
    ASSERT_EQ(received.size(), 1u) << test::readFile(b.report());
    EXPECT_EQ(received[0][2], "照片 2024.bin");
    EXPECT_EQ(a.view(), "transfer");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the popups of the finished receive
    xA.screenshot("desktop_sender.png");
    xB.screenshot("desktop_receiver.png");

    for (Process* p : {sender.get(), receiver.get()})
        p->signal(SIGTERM);
    EXPECT_EQ(sender->wait(5000), 0) << a.logText();
    EXPECT_EQ(receiver->wait(5000), 0) << b.logText();
}

// The data connection cut once the window's sender has written its last
// byte (a relay on the other machine's address, before a receiver of this
// namespace): the row ends failed, not sent, with its reason as the row's
// tool tip, in the desktop's language.
class CutRow : public TwoMachines, public ::testing::WithParamInterface<const char*> {};

TEST_P(CutRow, ARowWhoseDataConnectionIsCutAfterTheLastWriteEndsFailed) {
    const bool chinese = std::string(GetParam()).starts_with("zh");
    XServer xA;
    ASSERT_FALSE(xA.display().empty()) << "Xvfb did not start";
    User a;
    a.locale = GetParam();
    TempDir receiverHome;
    test::CliProcess receiver({"serve"}, receiverHome.str());
    ASSERT_FALSE(receiver.waitForLine("listening").empty()) << receiver.stderrText();
    constexpr std::size_t kSize = 6 << 20;
    const std::string file = a.home() + "/大文件.bin";
    std::ofstream(file, std::ios::binary) << bytes(kSize);
    test::CuttingRelay relay(8683, (5 << 20) / 2, test::socketInNamespace(nsB_, SOCK_STREAM), "10.213.200.2",
                             8683);

    auto sender = a.start(xA, {file}, in(nsA_));
    ASSERT_TRUE(waitUntil([&] { return a.window().has_value(); }, 15000)) << a.logText();
    sendToOtherMachine(a, xA, "10.213.200.2");
    if (HasFatalFailure())
        return;

    auto finalRow = [&]() -> std::optional<Line> {
        const auto rows = a.linesOf("log");
        if (rows.size() == 1 && rows[0].size() >= 7 && rows[0][1] == "3")
            return rows[0];
        return std::nullopt;
    };
    ASSERT_TRUE(waitUntil([&] { return finalRow().has_value(); }, 30000)) << test::readFile(a.report()) << a.logText();
    EXPECT_TRUE(relay.cut());
    EXPECT_GT(relay.takenFromSender(), kSize) << "the cut came before the sender's last write";
    const Line row = *finalRow();
    EXPECT_EQ(row[6], chinese ? "中断" : "Failed") << test::readFile(a.report());
    ASSERT_GE(row.size(), 10u);
    // The system's words for the reset and who said so.
    // (In Chinese the system's words are Chinese where its locale is installed.)
    if (chinese)
        EXPECT_TRUE(row[7].ends_with(" (本机报告)")) << row[7];
    else
        EXPECT_EQ(row[7], "Connection reset by peer (said by this machine)") << test::readFile(a.report());
    const std::string lang = chinese ? "zh" : "en";
    test::runProgram({"/usr/bin/env", "DISPLAY=" + xA.display(), "xdotool", "mousemove", row[8], row[9]}, {}, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    xA.screenshot("desktop_cut_row_" + lang + ".png");
    // The options page, in the same language.
    const auto settings = a.buttonAt(210);
    ASSERT_TRUE(settings);
    ASSERT_TRUE(xA.click(settings->first, settings->second));
    ASSERT_TRUE(waitUntil([&] { return !a.linesOf("window").empty() && a.linesOf("window")[0][3] == "options"; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    xA.screenshot("desktop_options_" + lang + ".png");

    sender->signal(SIGTERM);
    EXPECT_EQ(sender->wait(5000), 0) << a.logText();
    receiver.signal(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Locales, CutRow, ::testing::Values("zh_CN.UTF-8", "en_US.UTF-8"),
                         [](const auto& info) { return std::string(info.param).substr(0, 2); });

}  // namespace
}  // namespace velumo
