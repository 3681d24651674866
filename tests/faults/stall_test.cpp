// Peers that stop in the middle of a record: velumo-cli serve must drop each
// one when the time-out of that record has run out, even after a thousand of
// them took all its descriptors and their host vanished without a word, and
// a receiver that never answers must not hold velumo-cli send for good.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "faults/load_fixture.h"
#include "support/private_network.h"
#include "net/tcp_socket.h"
#include "support/protocol_client.h"
#include "transfer/receive_service.h"
#include "support/test_network.h"

namespace velumo {
namespace {

using test::LoadClock;
using test::ProtocolClient;

constexpr std::uint16_t kPort = 8683;
// The control time-out of the instances here, in seconds.
constexpr int kLongestTime = 2;
// What every other record of a peer is given.
constexpr int kRecordTimeout = 60;

double secondsSince(LoadClock::time_point t) {
    return static_cast<double>(test::msBetween(t, LoadClock::now())) / 1000.0;
}

std::string oneByte() { return std::string(1, '\x01'); }

// Waits for a send that must fail at the record time-out counted from
// `since`, saying `message`; the seconds it took.
double expectFailsAtRecordTimeout(test::CliProcess& send, LoadClock::time_point since, const std::string& message) {
    const int code = send.wait((kRecordTimeout + 20) * 1000);
    const double took = secondsSince(since);
    EXPECT_NE(code, -1) << "the sender still waits after " << took << " s";
    EXPECT_NE(code, 0);
    EXPECT_GE(took, kRecordTimeout - 1.5);
    EXPECT_LE(took, kRecordTimeout + 5.0);
    std::string out;
    for (const std::string& line : send.lines())
        out += line + "\n";
    EXPECT_NE(out.find(message), std::string::npos) << out;
    return took;
}

// One stall: how a connection gets into the middle of a record, and the
// time-out that must end it.
struct Stall {
    const char* name;
    int timeout;  // seconds
    std::function<bool(ProtocolClient&)> begin;
};

class Stalls : public test::ServeFixture {
protected:
    void SetUp() override {
        VELUMO_REQUIRE_PRIVATE_NETWORK();
        ServeFixture::SetUp();
        writeSettings("[server]\nlongesttime=" + std::to_string(kLongestTime) + "\nsavedir=" + home.str() +
                      "/incoming/\n");
    }
};

TEST_F(Stalls, EachStallIsDroppedWhenItsRecordTimesOut) {
    ASSERT_NO_FATAL_FAILURE(startServe());
    const Handshake control = test::FileSender(kPort, test::offer("C:\\send\\stalled.txt", "abc")).controlHandshake();
    const Stall stalls[] = {
        {"1 byte of the handshake", kLongestTime,
         [](ProtocolClient& c) { return c.command(command::kHandshake) && c.sendBytes(oneByte()); }},
        {"1 byte of a file-info packet", kRecordTimeout,
         [&](ProtocolClient& c) {
             const auto reply = c.handshake(control);
             return reply && reply->status == kHandshakeAccepted && c.command(command::kControlFileInfo) &&
                    c.sendBytes(oneByte());
         }},
        {"1 byte of a folder record", kRecordTimeout,
         [](ProtocolClient& c) { return c.command(command::kFolder) && c.sendBytes(oneByte()); }},
        // The first byte alone is what the listener reads first; the next two
        // come to the reader of the code.
        {"3 of 4 bytes of a command code", kRecordTimeout,
         [](ProtocolClient& c) {
             const bool first = c.sendBytes(std::string(1, '\x02'));
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             return first && c.sendBytes(std::string(2, '\0'));
         }},
        {"a folder conversation that carries no file", ReceiveService::kFolderIdleSeconds,
         [](ProtocolClient& c) {
             FolderRecord r;
             r.isFolder = 1;
             r.localPath = "C:\\send\\silent";
             r.folderName = "silent\\";
             return c.folder(r).has_value();
         }},
        {"a text message cut short", kRecordTimeout,
         [](ProtocolClient& c) {
             return c.sendInt(command::kText) && c.sendInt(100) && c.sendBytes(std::string(10, 'a'));
         }},
    };
    // All at once, so that the test lasts one time-out, not five.
    std::vector<std::future<double>> dropped;
    for (const Stall& s : stalls) {
        dropped.push_back(std::async(std::launch::async, [&s]() -> double {
            ProtocolClient c;
            if (!c.connect(kPort) || !s.begin(c))
                return -1;
            const auto stalledAt = LoadClock::now();
            return c.endedByPeer(s.timeout + 20) ? secondsSince(stalledAt) : -2;
        }));
    }
    for (std::size_t i = 0; i < dropped.size(); ++i) {
        const Stall& s = stalls[i];
        const double after = dropped[i].get();
        SCOPED_TRACE(s.name);
        ASSERT_NE(after, -1) << "could not get into the record";
        ASSERT_NE(after, -2) << "still open " << s.timeout + 20 << " s after the stall";
        EXPECT_GE(after, s.timeout - 1.5);
        EXPECT_LE(after, s.timeout + 3.0);
        std::printf("stall \"%s\": dropped after %.1f s (time-out %d s)\n", s.name, after, s.timeout);
    }

    const std::string bytes = test::payload(3u << 20, 0x57a11);
    auto send = startSend("after-stalls.bin", bytes);
    expectArrived(*send, "after-stalls.bin", bytes);
}

// The idle time of a folder counts only while none of its files is in
// flight: one whose data comes slowly keeps its folder past it.
TEST_F(Stalls, AFolderWhoseFileIsStillArrivingOutlivesItsIdleTime) {
    ASSERT_NO_FATAL_FAILURE(startServe());
    ProtocolClient folder;
    ASSERT_TRUE(folder.connect(kPort));
    FolderRecord r;
    r.isFolder = 1;
    r.localPath = "C:\\send\\slow";
    r.folderName = "slow\\";
    const auto folderId = folder.folder(r);
    ASSERT_TRUE(folderId);
    const auto began = LoadClock::now();
    constexpr int kChunks = 4;
    constexpr int kChunkEverySeconds = 22;  // the file takes longer than the idle time
    auto o = test::offer("C:\\send\\slow\\slow.bin", test::payload(kChunks * kChunkSize, 0x510));
    o.relativeFolder = "slow\\";
    o.folderTaskId = *folderId;
    test::FileSender file(kPort, o);
    ASSERT_TRUE(file.openControl());
    ASSERT_TRUE(file.openData());
    ASSERT_TRUE(file.waitCommand());
    for (int i = 0; i < kChunks; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::seconds(kChunkEverySeconds));
        ASSERT_TRUE(file.sendData(kChunkSize)) << "chunk " << i << " after " << secondsSince(began) << " s";
    }
    file.finishControl();
    const double took = secondsSince(began);
    EXPECT_GT(took, ReceiveService::kFolderIdleSeconds);
    ASSERT_TRUE(folder.folderStatus(1));
    const std::string id = std::to_string(*folderId);
    EXPECT_EQ(serve->waitForLine("finished task " + id + ":", 10000),
              "finished task " + id + ": " + home.str() + "/incoming/slow/")
        << ::testing::PrintToString(serve->lines());
    EXPECT_TRUE(test::fileEquals(home.str() + "/incoming/slow/slow.bin", o.content));
    std::printf("a folder whose one file took %.1f s stayed open all along\n", took);
}

TEST_F(Stalls, ASendToAReceiverThatStopsReadingEndsAtTheChunkTimeOut) {
    ASSERT_NO_FATAL_FAILURE(startServe());
    const std::string bytes = test::payload(512u << 20, 0x5709);
    auto send = startSend("stopped-receiver.bin", bytes);
    // Stopped in the middle of the data: its side of the connection takes
    // no more once its buffers are full.
    const std::filesystem::path incoming = home.path() / "incoming";
    const auto began = LoadClock::now();
    bool stopped = false;
    // (The partial file has its full length from the start; what is stored
    // shows in the blocks it holds.)
    auto stored = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512 : 0;
    };
    while (!stopped && secondsSince(began) < 20) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(incoming, ec))
            if (stored(e.path()) > (8u << 20) && stored(e.path()) < (400u << 20)) {
                ASSERT_EQ(::kill(pid, SIGSTOP), 0);
                stopped = true;
                break;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(stopped) << "never caught in the middle of the data";
    const auto stoppedAt = LoadClock::now();
    const double took = expectFailsAtRecordTimeout(*send, stoppedAt, "The transfer timed out");
    ::kill(pid, SIGCONT);
    std::printf("a send to a receiver stopped in the middle ended after %.1f s\n", took);
}

// Gives `folder` and everything in it to `uid`.
void giveTo(const std::filesystem::path& folder, uid_t uid) {
    ASSERT_EQ(::chown(folder.c_str(), uid, uid), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

TEST_F(Stalls, StallsBeyondTheThreadLimitAreRefusedAndServeGoesOn) {
    // The limit of processes holds for its threads, and not for root: the
    // instance runs as an unprivileged user with room for a few connection
    // threads beside its own.
    constexpr uid_t kNobody = 65534;
    constexpr int kThreads = 16;
    constexpr int kStalls = 40;
    std::filesystem::create_directories(home.path() / "incoming");
    ASSERT_NO_FATAL_FAILURE(giveTo(home.path(), kNobody));
    const std::string id = std::to_string(kNobody);
    ASSERT_NO_FATAL_FAILURE(startServe({"/usr/bin/prlimit", "--nproc=" + std::to_string(kThreads), "--",
                                        "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"}));

    // Each holds a connection thread for the handshake's time-out.
    std::vector<std::unique_ptr<ProtocolClient>> stalls;
    int refused = 0;
    for (int i = 0; i < kStalls; ++i) {
        stalls.push_back(std::make_unique<ProtocolClient>());
        ProtocolClient& c = *stalls.back();
        if (!c.connect(kPort) || !c.sendInt(command::kHandshake)) {
            ++refused;
            continue;
        }
        // Served: the echo comes; refused: the connection ends.
        const auto echo = c.readInt(5);
        if (!echo) {
            ++refused;
            continue;
        }
        EXPECT_EQ(*echo, command::kHandshake);
        c.sendBytes(oneByte());
    }
    EXPECT_GT(refused, 0) << "the thread limit was never reached";
    EXPECT_LT(refused, kStalls);

    // Once the stalls are dropped, threads are to be had again and the
    // instance, still running, takes a file.
    std::this_thread::sleep_for(std::chrono::seconds(kLongestTime + 1));
    const std::string bytes = test::payload(2u << 20, 0x7ead);
    auto send = startSend("after-thread-limit.bin", bytes);
    expectArrived(*send, "after-thread-limit.bin", bytes);
    const std::string err = serve->stderrText();
    std::size_t messages = 0;
    const std::string notice = "A thread could not be started";
    for (std::size_t at = err.find(notice); at != std::string::npos; at = err.find(notice, at + 1))
        ++messages;
    EXPECT_EQ(messages, 1u) << err;
    std::printf("thread limit %d: %d of %d stalled connections refused, serve went on\n", kThreads, refused, kStalls);
}

// Connections from one host, each brought into the middle of a folder record
// (code 9, its echo, then 1 byte), watched with one epoll set.
class StalledFolderRecords {
public:
    StalledFolderRecords() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
    ~StalledFolderRecords() {
        for (const Conn& c : conns_)
            if (c.fd >= 0)
                close(c.fd);
        close(epoll_);
    }

    // Opens `n` connections to `address`, `batch` at a time, and brings each
    // as far as it gets within `ms`. The number that stalled.
    int open(const std::string& address, int n, int batch, int ms) {
        const sockaddr_in to = test::ipv4(address, kPort);
        const auto deadline = LoadClock::now() + std::chrono::milliseconds(ms);
        while (LoadClock::now() < deadline && (static_cast<int>(conns_.size()) < n || pending() > 0)) {
            for (int i = 0; i < batch && static_cast<int>(conns_.size()) < n && pending() < 2 * batch; ++i)
                start(to);
            pump(20);
        }
        return stalled();
    }
    int stalled() const {
        return count([](const Conn& c) { return c.state == kStalled; });
    }
    int refused() const {
        return count([](const Conn& c) { return c.state == kGone; });
    }

private:
    enum State {
        kConnecting,
        kAwaitingEcho,
        kStalled,
        kGone
    };
    struct Conn {
        int fd = -1;
        State state = kConnecting;
    };

    int count(const std::function<bool(const Conn&)>& pred) const {
        return static_cast<int>(std::count_if(conns_.begin(), conns_.end(), pred));
    }
    int pending() const {
        return count([](const Conn& c) { return c.state == kConnecting || c.state == kAwaitingEcho; });
    }
    void start(const sockaddr_in& to) {
        Conn c;
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0)
            return;
        if (connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
            c.state = kGone;
        conns_.push_back(c);
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = conns_.size() - 1;
        if (c.state != kGone)
            epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    }
    void pump(int ms) {
        epoll_event events[256];
        const int n = epoll_wait(epoll_, events, 256, ms);
        for (int i = 0; i < n; ++i)
            handle(conns_[events[i].data.u64], events[i].events);
    }
    void gone(Conn& c) {
        c.state = kGone;
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    }
    void handle(Conn& c, std::uint32_t events) {
        if (c.state == kConnecting) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0)
                return gone(c);
            if (!(events & EPOLLOUT))
                return;
            const auto code = encodeInt32(command::kFolder);
            if (send(c.fd, code.data(), 4, MSG_NOSIGNAL) != 4)
                return gone(c);
            c.state = kAwaitingEcho;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = static_cast<std::uint64_t>(&c - conns_.data());
            epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
            return;
        }
        char echo[4];
        const ssize_t r = recv(c.fd, echo, sizeof echo, 0);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (r <= 0 || c.state != kAwaitingEcho)
            return gone(c);  // refused, or closed while stalled
        // The echo (4 bytes arrive as one) means the folder step reads now.
        const char b = 1;
        if (send(c.fd, &b, 1, MSG_NOSIGNAL) != 1)
            return gone(c);
        c.state = kStalled;
    }

    int epoll_;
    std::vector<Conn> conns_;
};

class StallFlood : public test::ServeFixture {
protected:
    void SetUp() override {
        ServeFixture::SetUp();
        writeSettings("[server]\nsavedir=" + home.str() + "/incoming/\n");
    }
};

TEST_F(StallFlood, AThousandStallsFromOneHostHoldOnlyItsShareAndTheyAreDroppedWhenItVanishes) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 2);
    // Below the thousand: one host without bounds of its own took every
    // descriptor the instance may have and shut every sender out.
    constexpr rlim_t kInstanceFiles = 400;
    constexpr int kAttack = 1000;
    constexpr PeerBounds kBounds = ReceiveService::kPeerBounds;
    if (test::raiseOpenFileLimit(kAttack + 256) < kAttack + 256)
        GTEST_SKIP() << "the open-file limit cannot be raised";

    std::vector<std::string> wrapper = net.wrapper(1);
    for (const std::string& arg : test::openFileLimitWrapper(kInstanceFiles))
        wrapper.push_back(arg);
    ASSERT_NO_FATAL_FAILURE(startServe(wrapper));
    const std::vector<std::string> onHost1 = net.wrapper(1);
    const test::ProcStatus before = test::procStatus(pid);

    // The attack from host 2, on a thread that lives in its namespace.
    StalledFolderRecords attack;
    int stalled = 0;
    const auto attackBegan = LoadClock::now();
    std::thread attacker([&] {
        if (test::enterNamespace(net.hostNamespace(2)))
            stalled = attack.open(net.address(1), kAttack, 50, 10000);
    });
    attacker.join();
    const test::ProcStatus during = test::procStatus(pid);
    // The host has its connections served, more waiting, and no more.
    EXPECT_EQ(stalled, kBounds.served);
    EXPECT_LE(during.threads, before.threads + kBounds.served + 2);
    EXPECT_LE(during.fds, before.fds + kBounds.served + kBounds.waiting + 2);
    EXPECT_LT(during.fds, static_cast<int>(kInstanceFiles) - 50) << "one host took the descriptors of all";
    // Meanwhile a sender from elsewhere is served.
    const std::string bytes = test::payload(1u << 20, 0x1000);
    const auto began = LoadClock::now();
    auto meanwhile = startSend("meanwhile.bin", bytes, "127.0.0.1", onHost1);
    expectArrived(*meanwhile, "meanwhile.bin", bytes);
    const double servedIn = secondsSince(began);

    // The attacker vanishes: its link goes down, so neither FIN nor reset
    // ever reaches the instance. The stalls it was served end at their
    // record's time-out.
    ASSERT_EQ(std::system(("ip -n " + net.hostNamespace(2) + " link set eth0 down").c_str()), 0);
    const auto vanished = LoadClock::now();
    test::ProcStatus s = test::procStatus(pid);
    while (s.fds > during.fds - kBounds.served + 4 && secondsSince(vanished) < 75) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        s = test::procStatus(pid);
    }
    const double droppedAfter = secondsSince(vanished);
    EXPECT_LE(s.fds, during.fds - kBounds.served + 4) << "the stalls were not dropped";
    // They stalled within the attack's first seconds.
    EXPECT_GE(secondsSince(attackBegan), kRecordTimeout - 1.5);
    auto after = startSend("after.bin", bytes, "127.0.0.1", onHost1);
    expectArrived(*after, "after.bin", bytes);
    std::printf("%d stalled connections from one host (%d refused): instance threads %d -> %d, descriptors "
                "%d -> %d of %d; a send from elsewhere arrived in %.1f s meanwhile; the stalls were dropped "
                "%.1f s after their host vanished (descriptors %d)\n",
                stalled, attack.refused(), before.threads, during.threads, before.fds, during.fds,
                static_cast<int>(kInstanceFiles), servedIn, droppedAfter, s.fds);
    // The descriptor limit was never reached.
    EXPECT_EQ(serve->stderrText().find("Too many open connections"), std::string::npos) << serve->stderrText();
}

TEST_F(Stalls, ASendToAPeerThatNeverAnswersEndsWithTheHandshakeMessage) {
    // Takes every connection and never says a word.
    TcpSocket listener;
    ASSERT_TRUE(listener.create() && listener.bind(kPort) && listener.listen(5));
    std::vector<std::unique_ptr<TcpSocket>> taken;
    std::thread acceptor([&] {
        for (;;) {
            auto s = std::make_unique<TcpSocket>();
            try {
                if (!listener.accept(*s))
                    return;
            } catch (const SocketError&) {
                return;  // shut down below
            }
            taken.push_back(std::move(s));
        }
    });
    const auto began = LoadClock::now();
    auto send = startSend("unanswered.bin", test::payload(4096, 0xdead));
    const double took = expectFailsAtRecordTimeout(*send, began, "Transfer stopped: the peer did not answer the handshake");
    ::shutdown(listener.handle(), SHUT_RDWR);
    acceptor.join();
    // The capability question, given up after its 2 s, and the control
    // connection.
    EXPECT_EQ(taken.size(), 2u) << "the sender went on to other connections";
    std::printf("a send to a peer that never answers ended after %.1f s\n", took);
}

}  // namespace
}  // namespace velumo
