#include "net/tcp_listener.h"
#include "platform/event.h"
#include "platform/socket_errors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace velumo {
namespace {

using Listener = TcpListener<TcpSocket>;
using Record = PooledConnection<TcpSocket>;
using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls `cond` until it holds or `ms` passed.
bool eventually(const std::function<bool()>& cond, int ms = 3000) {
    const auto start = Clock::now();
    while (!cond()) {
        if (msSince(start) > ms) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A service that claims connections by a prefix of their first bytes (empty:
// all) and records what it was given.
class TestService : public ConnectionService<TcpSocket> {
public:
    explicit TestService(std::string prefix = "") : prefix_(std::move(prefix)) {}

    bool setOwner(Listener* listener) override {
        owner = listener;
        return true;
    }
    bool accepts(const char* bytes, int count) override {
        return std::string(bytes, static_cast<size_t>(count)).compare(0, prefix_.size(), prefix_) == 0;
    }
    void handle(Record& record) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            firstBytes_.emplace_back(record.buffer, static_cast<size_t>(record.count));
            keys_.push_back(record.key);
            ++active_;
        }
        changed_.notify_all();
        if (onHandle) {
            onHandle(record);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --active_;
        }
        changed_.notify_all();
    }

    std::vector<std::string> firstBytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstBytes_;
    }
    std::vector<int> keys() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return keys_;
    }
    bool waitActive(int n, int ms = 3000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return active_ == n; });
    }
    size_t handled() const { return firstBytes().size(); }

    Listener* owner = nullptr;
    std::function<void(Record&)> onHandle;  // set before the listener runs

private:
    std::string prefix_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> firstBytes_;
    std::vector<int> keys_;
    int active_ = 0;
};

// A listener on a free port, its loop on a thread of its own.
class RunningListener {
public:
    explicit RunningListener(std::initializer_list<TestService*> services) {
        for (TestService* s : services) {
            EXPECT_TRUE(listener.registerService(s));
        }
        EXPECT_TRUE(listener.listen());
        thread_ = std::thread([this] { result_ = listener.run(); });
    }
    ~RunningListener() { stop(); }
    void stop() {
        listener.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool result() const { return result_; }
    uint16_t port() const { return listener.boundPort(); }

    // Connects a client and sends `first` (nothing when empty).
    std::unique_ptr<TcpSocket> connect(const std::string& first = "") {
        auto s = std::make_unique<TcpSocket>();
        s->create();
        s->connect("127.0.0.1", port());
        if (!first.empty()) {
            EXPECT_EQ(s->write(first.data(), static_cast<int>(first.size()), 1), static_cast<int>(first.size()));
        }
        return s;
    }
    bool allFree() const {
        for (uint32_t id : listener.poolThreadIds()) {
            if (id != 0) {
                return false;
            }
        }
        return true;
    }

    Listener listener;

private:
    std::thread thread_;
    std::atomic<bool> result_{false};
};

TEST(TcpListener, SilentClientIsClosedAfterTwoSecondsAndItsRecordFreed) {
    TestService files;
    RunningListener run({&files});
    auto client = run.connect();
    ASSERT_TRUE(eventually([&] { return !run.allFree(); }));
    const auto start = Clock::now();
    char c;
    EXPECT_EQ(client->read(&c, 1, 5), 0);  // the orderly close, not the time-out
    const int64_t waited = msSince(start);
    EXPECT_GE(waited, 1700);
    EXPECT_LT(waited, 3500);
    EXPECT_TRUE(eventually([&] { return run.allFree(); }, 1000));
    EXPECT_EQ(files.handled(), 0u);
}

// Connections served at once each have a socket of their own; one that
// ended gives its place to later connections, so the pool grows only with
// what is served at once, never with the number served.
TEST(TcpListener, ConnectionsServedAtOnceHaveTheirOwnSocketsAndEndedOnesAreReused) {
    TestService files;
    Event release;
    std::mutex seenLock;
    std::set<int> handlesInUse;
    bool shared = false;
    files.onHandle = [&](Record& r) {
        {
            std::lock_guard lock(seenLock);
            shared = shared || !handlesInUse.insert(r.socket.handle()).second;
        }
        // Each one reads its own connection's bytes, after its first ones.
        char next = 0;
        r.consumed = 1;
        EXPECT_EQ(r.readBuffered(&next, 1, 5), 1);
        EXPECT_EQ(next, r.buffer[0] + 1);
        release.wait(5000);
        std::lock_guard lock(seenLock);
        handlesInUse.erase(r.socket.handle());
    };
    RunningListener run({&files});
    const char* const firsts[] = {"a", "c", "e"};
    std::vector<std::unique_ptr<TcpSocket>> clients;
    for (const char* first : firsts) {
        clients.push_back(run.connect(first));
        ASSERT_TRUE(files.waitActive(static_cast<int>(clients.size())));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const char next = static_cast<char>(firsts[i][0] + 1);
        ASSERT_EQ(clients[i]->write(&next, 1, 1), 1);
    }
    release.set();
    ASSERT_TRUE(eventually([&] { return run.allFree(); }));
    EXPECT_FALSE(shared) << "two connections served at once shared a socket";
    const std::size_t grown = run.listener.poolThreadIds().size();

    // One after another: the places of the ended ones serve them all.
    for (int i = 0; i < 20; ++i) {
        auto c = run.connect("x");
        const char next = 'y';
        ASSERT_EQ(c->write(&next, 1, 1), 1);
        ASSERT_TRUE(eventually([&] { return files.handled() == 4u + static_cast<std::size_t>(i); }));
        ASSERT_TRUE(eventually([&] { return run.allFree(); }));
    }
    EXPECT_EQ(run.listener.poolThreadIds().size(), grown);
    EXPECT_EQ(files.handled(), 23u);
}

TEST(TcpListener, StopEndsALoopBlockedInAccept) {
    RunningListener run({});
    ASSERT_TRUE(eventually([&] { return run.listener.isRunning(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into accept
    const auto start = Clock::now();
    run.stop();
    EXPECT_LT(msSince(start), 500);
    EXPECT_TRUE(run.result());
    // The port is closed afterwards.
    TcpSocket late;
    late.create();
    EXPECT_THROW(late.connect("127.0.0.1", run.port()), SocketError);
}

TEST(TcpListener, StopBeforeRunEndsRunAtOnce) {
    Listener listener;
    listener.stop();
    const auto start = Clock::now();
    EXPECT_TRUE(listener.run());
    EXPECT_LT(msSince(start), 200);
}

TEST(TcpListener, TheFirstServiceThatClaimsTheBytesGetsTheConnection) {
    TestService presence("S:");
    TestService files;
    RunningListener run({&presence, &files});
    EXPECT_EQ(presence.owner, &run.listener);

    struct Case {
        std::string first;
        bool toPresence;
    };
    const Case cases[] = {
        {"S:hello\n\n", true},
        {std::string("\xdb\x2b\x00\x00", 4), false},
        {"G:", false},
        {"S", false},
    };
    size_t presenceCount = 0;
    size_t fileCount = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        auto client = run.connect(c.first);
        (c.toPresence ? presenceCount : fileCount)++;
        ASSERT_TRUE(eventually([&] { return presence.handled() + files.handled() == presenceCount + fileCount; }));
        EXPECT_EQ(presence.handled(), presenceCount);
        EXPECT_EQ(files.handled(), fileCount);
        const auto& got = c.toPresence ? presence.firstBytes() : files.firstBytes();
        EXPECT_EQ(got.back(), c.first);
    }
}

TEST(TcpListener, TheServiceReadsTheBufferedBytesFirst) {
    TestService files;
    std::mutex m;
    std::vector<std::string> read;
    files.onHandle = [&](Record& r) {
        // A 4-byte code, then the rest of a 3000-byte message.
        std::string code(4, '\0');
        std::string rest(2996, '\0');
        const int n1 = r.readBuffered(code.data(), 4, 2);
        const int n2 = r.readBuffered(rest.data(), 2996, 2);
        std::lock_guard<std::mutex> lock(m);
        read.push_back(code.substr(0, static_cast<size_t>(n1)) + rest.substr(0, static_cast<size_t>(n2)));
    };
    RunningListener run({&files});

    std::string message(3000, '\0');
    for (size_t i = 0; i < message.size(); ++i) {
        message[i] = static_cast<char>(i * 7 + 3);
    }
    struct Case {
        const char* name;
        size_t firstPart;  // sent alone before the rest
    };
    const Case cases[] = {
        {"in one write", message.size()},
        {"three bytes first", 3},
        {"six bytes first", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = run.connect(message.substr(0, c.firstPart));
        if (c.firstPart < message.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::string rest = message.substr(c.firstPart);
            ASSERT_EQ(client->write(rest.data(), static_cast<int>(rest.size()), 1), static_cast<int>(rest.size()));
        }
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(m);
            return !read.empty();
        }));
        std::lock_guard<std::mutex> lock(m);
        EXPECT_TRUE(read.back() == message);
        read.clear();
    }
}

TEST(TcpListener, AFailureEscapingAServiceEndsOnlyThatConnection) {
    TestService files;
    files.onHandle = [](Record& r) {
        if (r.buffer[0] == 'x') {
            throw std::runtime_error("service fault");
        }
        r.socket.write("ok", 2, 1);
    };
    RunningListener run({&files});
    auto bad = run.connect("x");
    char buf[2];
    EXPECT_EQ(bad->read(buf, 2, 2), 0);  // closed without an answer
    auto good = run.connect("y");
    ASSERT_EQ(good->read(buf, 2, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "ok");
    EXPECT_TRUE(eventually([&] { return run.allFree(); }));
}

TEST(TcpListener, StopWakesServicesWaitingOnTheStopSignal) {
    TestService files;
    files.onHandle = [&](Record& r) { r.owner->stopRequest().wait(10000); };
    auto run = std::make_unique<RunningListener>(std::initializer_list<TestService*>{&files});
    auto client = run->connect("hold");
    ASSERT_TRUE(files.waitActive(1));
    const auto start = Clock::now();
    run.reset();  // stop, then destroy the listener with the busy connection
    EXPECT_LT(msSince(start), 1000);
    char c;
    EXPECT_EQ(client->read(&c, 1, 1), 0);  // closed by the listener's side
}

// A listener whose connection threads cannot be started while `failing`.
class NoThreadsListener : public Listener {
public:
    std::atomic<bool> failing{true};

protected:
    WorkerThread startConnectionThread(Record* record) override {
        if (failing) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return Listener::startConnectionThread(record);
    }
};

// Whether the peer closed `client` within `ms` (an end of data or a reset,
// not silence).
bool closedByPeer(TcpSocket& client, int ms) {
    char c;
    try {
        bool closed = false;
        return client.readPart(&c, 1, Deadline::inMs(ms), &closed) == 0 && closed;
    } catch (const SocketError&) {
        return true;
    }
}

TEST(TcpListener, WithoutAThreadOnlyThatConnectionIsRefusedAndTheLoopGoesOn) {
    TestService files;
    NoThreadsListener listener;
    ASSERT_TRUE(listener.registerService(&files));
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> shown;
    listener.setMessageBox([&](const std::string& text, const std::string& title) {
        std::lock_guard<std::mutex> lock(m);
        shown.emplace_back(text, title);
    });
    ASSERT_TRUE(listener.listen());
    std::atomic<bool> result{false};
    std::thread loop([&] { result = listener.run(); });

    for (int i = 0; i < 3; ++i) {
        TcpSocket client;
        client.create();
        client.connect("127.0.0.1", listener.boundPort());
        ASSERT_EQ(client.write("hi", 2, 1), 2);
        EXPECT_TRUE(closedByPeer(client, 2000)) << "connection " << i;
    }
    EXPECT_TRUE(listener.isRunning());
    // The record is freed just after its socket is closed, which the client
    // may see first.
    EXPECT_TRUE(eventually([&] {
        for (uint32_t id : listener.poolThreadIds())
            if (id != 0)
                return false;
        return true;
    }));
    // Threads to be had again: served as usual.
    listener.failing = false;
    TcpSocket client;
    client.create();
    client.connect("127.0.0.1", listener.boundPort());
    ASSERT_EQ(client.write("again", 5, 1), 5);
    ASSERT_TRUE(eventually([&] { return files.handled() == 1; }));
    EXPECT_EQ(files.firstBytes().front(), "again");

    listener.stop();
    loop.join();
    EXPECT_TRUE(result);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(shown.size(), 1u) << "one message for the three failures";
    EXPECT_EQ(shown[0].first, "线程创建失败,可能内存资源不足");
    EXPECT_EQ(shown[0].second, "错误提示");
}

// The CPU time of the whole process while `f` runs.
double processCpuMs(const std::function<void()>& f) {
    const auto now = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    };
    const double start = now();
    f();
    return now() - start;
}

TEST(TcpListener, OutOfDescriptorsNewConnectionsAreRefusedAndServingResumes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' runtimes take and give back descriptors of their own
    // inside this process, which shifts what fits under the limit.
    GTEST_SKIP() << "not under a sanitizer; tests/faults runs this on velumo-cli serve";
#endif
    TestService files;
    Event release;
    files.onHandle = [&](Record&) { release.wait(10000); };
    std::mutex m;
    std::vector<std::string> shown;
    RunningListener run({&files});
    run.listener.setMessageBox([&](const std::string& text, const std::string&) {
        std::lock_guard<std::mutex> lock(m);
        shown.push_back(text);
    });
    // Room for three accepted ends below the limit. The clients' sockets are
    // made after it, so they lie above the limit and a refused client's close
    // frees no number the listener could use. They are all connected at once,
    // so the queue holds far more than fits.
    constexpr int kRoom = 3;
    std::vector<int> room;
    for (int i = 0; i < kRoom; ++i) {
        room.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(room.back(), 0);
    }
    constexpr int kClients = 12;
    std::vector<std::unique_ptr<TcpSocket>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TcpSocket>());
        ASSERT_TRUE(clients.back()->create());
    }
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const rlimit lowered{static_cast<rlim_t>(*std::max_element(room.begin(), room.end()) + 1), before.rlim_max};
    for (auto& c : clients) {
        ASSERT_GE(static_cast<rlim_t>(c->handle()), lowered.rlim_cur);
    }
    for (int fd : room) {
        ::close(fd);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    int refused = 0;
    for (auto& c : clients) {
        c->connect("127.0.0.1", run.port());
        ASSERT_EQ(c->write("x", 1, 1), 1);
    }
    const auto start = Clock::now();
    for (auto& c : clients) {
        refused += closedByPeer(*c, 300);
    }
    const int64_t tookMs = msSince(start);
    const size_t held = files.handled();
    // Still out of descriptors with nothing waiting: the loop waits rather
    // than spinning on the failing accept.
    const double idleCpuMs = processCpuMs([] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
    ::setrlimit(RLIMIT_NOFILE, &before);
    // A few fit below the limit and are held; all the others were closed at
    // once rather than left waiting in the queue. An accept that was already
    // blocked holds a number from before the limit, which it gives to the
    // next connection.
    EXPECT_GE(held, 1u);
    EXPECT_LE(held, static_cast<size_t>(kRoom) + 1);
    EXPECT_LT(idleCpuMs, 150.0);
    EXPECT_EQ(static_cast<size_t>(refused) + held, static_cast<size_t>(kClients));
    EXPECT_LT(tookMs, 300 * static_cast<int64_t>(held) + 1000);
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], "打开的连接过多,暂时不接受新的连接");
    }

    release.set();
    ASSERT_TRUE(eventually([&] { return run.allFree(); }));
    auto after = run.connect("after");
    ASSERT_TRUE(eventually([&] { return files.handled() == held + 1; }));
    EXPECT_EQ(files.firstBytes().back(), "after");
}

// The listening socket of `port` in this process, found by its address.
int listeningHandleOf(uint16_t port) {
    for (int fd = 3; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        sockaddr_in a{};
        socklen_t alen = sizeof a;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && ntohs(a.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

TEST(TcpListener, ABrokenListeningSocketEndsRunWithAFailure) {
    Listener listener;
    ASSERT_TRUE(listener.listen());
    const int handle = listeningHandleOf(listener.boundPort());
    ASSERT_GE(handle, 0);
    // The number now names something that is no socket at all.
    const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::dup2(other, handle), handle);
    ::close(other);
    const auto start = Clock::now();
    EXPECT_FALSE(listener.run());
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(listener.lastError(), ENOTSOCK);
    EXPECT_EQ(listener.failureText().rfind("Accept.no.1:", 0), 0u) << listener.failureText();
}

TEST(TcpListener, RunReportsAPortInUse) {
    TcpSocket holder;
    holder.create();
    holder.bind(0);
    holder.listen(5);
    Listener listener;
    listener.setPort(holder.localPort());
    EXPECT_FALSE(listener.run());
    EXPECT_EQ(listener.failureText(), "Bind.no.1:" + sockerr::text(sockerr::kAddressInUse));
    EXPECT_EQ(listener.lastError(), sockerr::kAddressInUse);
    EXPECT_EQ(listener.boundPort(), 0);
}

TEST(TcpListener, RegisterKeepsOnlyServicesThatAgree) {
    Listener listener;
    Listener other;  // its SetOwner declines, like every listener's
    EXPECT_FALSE(listener.registerService(&other));
    TestService s;
    EXPECT_TRUE(listener.registerService(&s));
    EXPECT_EQ(s.owner, &listener);
}

}  // namespace
}  // namespace velumo
