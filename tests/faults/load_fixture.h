#pragma once
// Helpers of the load tests: what the kernel tells about a running instance
// (threads, memory, descriptors, CPU time), many idle connections watched
// with epoll, a thread's entry into a host of a test network, short raw
// connections, a presence peer of our own, and payload files.
#include "discovery/presence_fixture.h"
#include "support/cli_process.h"
#include "support/presence_test_peers.h"
#include "support/proc_status.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace velumo::test {

using LoadClock = std::chrono::steady_clock;

inline long msBetween(LoadClock::time_point a, LoadClock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// Only the thread count, cheaper than procStatus() with many descriptors.
inline int threadCount(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    int value = 0;
    while (std::getline(in, line))
        if (std::sscanf(line.c_str(), "Threads: %d", &value) == 1)
            break;
    return value;
}

// User and system time the process has used, in ms; -1 when it is gone.
inline long cpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string::size_type end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// Raises the soft limit of open files to at least `want` (the hard one too
// when it is lower and we may); children started afterwards inherit it. The
// soft limit in force.
inline rlim_t raiseOpenFileLimit(rlim_t want) {
    rlimit l{};
    if (getrlimit(RLIMIT_NOFILE, &l) != 0)
        return 0;
    if (l.rlim_cur < want) {
        rlimit wanted{want, std::max(want, l.rlim_max)};
        if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
            wanted = {std::min(want, l.rlim_max), l.rlim_max};
            setrlimit(RLIMIT_NOFILE, &wanted);
        }
        getrlimit(RLIMIT_NOFILE, &l);
    }
    return l.rlim_cur;
}

// Runs a program with `limit` as both its soft and hard open-file limit.
inline std::vector<std::string> openFileLimitWrapper(rlim_t limit) {
    const std::string n = std::to_string(limit);
    return {"/usr/bin/prlimit", "--nofile=" + n + ":" + n, "--"};
}

// Moves the calling thread into the named network namespace of a test
// network (threads it starts afterwards are there too). False when it could
// not: the caller must then not touch the network.
inline bool enterNamespace(const std::string& name, std::string* why = nullptr) {
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (!ok && why)
        *why = "setns " + name + ": " + std::strerror(errno);
    if (fd >= 0)
        close(fd);
    return ok;
}

inline sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Connections that connect and never send a byte, all opened at once and
// watched with one epoll set: when each one's connect completed and when the
// peer closed it (end of stream or reset).
class IdleConnections {
public:
    struct Conn {
        int fd = -1;
        bool connected = false;
        bool failed = false;                // the connect itself failed
        bool closed = false;                // closed by the peer after connecting
        LoadClock::time_point startedAt;    // connect called
        LoadClock::time_point connectedAt;  // its completion seen
        LoadClock::time_point closedAt;
    };

    IdleConnections() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
    ~IdleConnections() {
        for (const Conn& c : conns_)
            if (c.fd >= 0)
                close(c.fd);
        if (epoll_ >= 0)
            close(epoll_);
    }
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // Starts `n` non-blocking connects, from the local address `from` when
    // given (another loopback address stands for another host); the number
    // started.
    int open(const std::string& address, std::uint16_t port, int n, const std::string& from = "") {
        const sockaddr_in to = ipv4(address, port);
        const sockaddr_in local = ipv4(from, 0);
        int started = 0;
        for (int i = 0; i < n; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            if (!from.empty() && bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
                close(fd);
                break;
            }
            Conn c;
            c.fd = fd;
            c.startedAt = LoadClock::now();
            const int r = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (r != 0 && errno != EINPROGRESS) {
                c.failed = true;
            }
            conns_.push_back(c);
            epoll_event ev{};
            ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = conns_.size() - 1;
            if (!c.failed)
                epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
            ++started;
        }
        return started;
    }

    // Handles the events of up to `timeoutMs`.
    void pump(int timeoutMs) {
        epoll_event events[256];
        const int n = epoll_wait(epoll_, events, 256, timeoutMs);
        const auto now = LoadClock::now();
        for (int i = 0; i < n; ++i)
            handle(conns_[events[i].data.u64], events[i].events, now);
    }

    // Handles events until every connection has ended (failed or closed by
    // the peer), `deadlineMs` passed, or `tick` (run about every 20 ms)
    // returns false.
    void watch(int deadlineMs, const std::function<bool()>& tick) {
        const auto deadline = LoadClock::now() + std::chrono::milliseconds(deadlineMs);
        while (pending() > 0 && LoadClock::now() < deadline) {
            pump(20);
            if (tick && !tick())
                break;
        }
    }

    // Bytes each connection sends once it is connected (none: it stays
    // silent, and the instance closes it after its first-bytes wait).
    void sendOnConnect(std::string bytes) { greeting_ = std::move(bytes); }
    // Ends every connection from this side.
    void closeAll() {
        for (Conn& c : conns_)
            if (c.fd >= 0) {
                close(c.fd);
                c.fd = -1;
            }
    }

    const std::vector<Conn>& conns() const { return conns_; }
    int closedCount() const {
        int n = 0;
        for (const Conn& c : conns_)
            n += c.closed;
        return n;
    }
    int pending() const {
        int n = 0;
        for (const Conn& c : conns_)
            n += !c.failed && !c.closed;
        return n;
    }
    // Connected and not yet closed.
    int openNow() const {
        int n = 0;
        for (const Conn& c : conns_)
            n += c.connected && !c.closed;
        return n;
    }

private:
    void handle(Conn& c, std::uint32_t events, LoadClock::time_point now) {
        if (!c.connected) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                c.failed = true;
                epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
                return;
            }
            if (!(events & EPOLLOUT))
                return;
            c.connected = true;
            c.connectedAt = now;
            if (!greeting_.empty())
                send(c.fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = static_cast<std::uint64_t>(&c - conns_.data());
            epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
            if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                return;
        }
        char byte;
        const ssize_t r = recv(c.fd, &byte, 1, 0);
        if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return;  // the instance never sends on an idle connection; ignore
        c.closed = true;
        c.closedAt = now;
        epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    }

    int epoll_;
    std::vector<Conn> conns_;
    std::string greeting_;
};

// A counter of the kernel's TCP statistics in the calling thread's network
// namespace (e.g. "ListenOverflows", "SyncookiesSent"); -1 when absent.
inline long tcpExtCounter(const std::string& name) {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name)
                return std::stol(value);
    }
    return -1;
}

// `size` bytes that no pattern repeats in (xorshift), written in one go.
inline std::string payload(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t x = seed | 1;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&bytes[i], &x, 8);
    }
    return bytes;
}

inline bool writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Whether the file holds exactly `bytes` (compared piece by piece).
inline bool fileEquals(const std::string& path, const std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> piece(1 << 20);
    std::size_t at = 0;
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        if (at + got > bytes.size() || std::memcmp(piece.data(), bytes.data() + at, got) != 0)
            return false;
        at += got;
    }
    return at == bytes.size();
}


// One short client connection with bounded waits, for messages that the
// protocol routines never send.
class RawConn {
public:
    RawConn(const std::string& address, std::uint16_t port, int timeoutMs) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_in to = ipv4(address, port);
        if (fd_ < 0)
            return;
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            pollfd p{fd_, POLLOUT, 0};
            int err = errno;
            socklen_t len = sizeof err;
            if (err != EINPROGRESS || poll(&p, 1, timeoutMs) != 1 ||
                getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                close(fd_);
                fd_ = -1;
                return;
            }
        }
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    ~RawConn() {
        if (fd_ >= 0)
            close(fd_);
    }
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes) {
        return fd_ >= 0 &&
               ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void endWriting() { shutdown(fd_, SHUT_WR); }
    // Exactly `n` bytes, or what came before a close or `timeoutMs` of silence.
    std::string read(std::size_t n, int timeoutMs) {
        std::string got;
        char buf[4096];
        while (got.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1)
                break;
            const ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }
    Received rest(int silenceMs) { return readUntilClosed(fd_, silenceMs); }

private:
    int fd_ = -1;
};

// A presence peer of our own in one host of a test network: the presence
// service on the product port with a host list of its own (its identity is
// fixedMachine()'s), a collector of what it publishes, and behind it
// an answerer of the service probe. Its context lets the protocol routines
// speak from that host too.
class FloodPeer {
public:
    explicit FloodPeer(std::string ns) : ns_(std::move(ns)) {}
    ~FloodPeer() { stop(); }
    FloodPeer(const FloodPeer&) = delete;
    FloodPeer& operator=(const FloodPeer&) = delete;

    // False with `why` when it could not be set up.
    bool start(std::string* why) {
        std::filesystem::create_directories(dir_.path() / "pipes");
        list_ = std::make_unique<HostListFile>(table_, HostListSettings{dir_.str() + "/", 1, dir_.str(), {}},
                                               fixedMachine());
        if (!list_->load()) {
            *why = "host list: " + list_->lastError();
            return false;
        }
        collector_ = std::make_unique<PipeServer>(pipeFolder(), kPipe, userRecordSession(published_.handler()));
        if (!collector_->start()) {
            *why = "collector pipe";
            return false;
        }
        service_ = std::make_unique<PresenceHandler<TcpSocket>>(context());
        service_->setMessageBox([](const std::string&, const std::string&) {});
        listener_ = std::make_unique<TcpListener<TcpSocket>>();
        listener_->setPort(port_.load());
        if (!listener_->registerService(service_.get()) || !listener_->registerService(&fileService_)) {
            *why = "register";
            return false;
        }
        auto ready = std::make_shared<std::promise<std::string>>();
        auto result = ready->get_future();
        listenThread_ = std::thread([this, ready] {
            std::string failure;
            if (!enterNamespace(ns_, &failure)) {
                ready->set_value(failure);
                return;
            }
            if (!listener_->listen()) {
                ready->set_value("listen: " + listener_->failureText());
                return;
            }
            ready->set_value("");
            listener_->run();
        });
        *why = result.get();
        return why->empty();
    }

    void stop() {
        if (listener_)
            listener_->stop();
        if (listenThread_.joinable())
            listenThread_.join();
        listener_.reset();
        service_.reset();
        if (collector_)
            collector_->stop();
    }

    PresenceContext context() { return PresenceContext{&table_, &isAnswer_, &port_, pipeFolder(), kPipe}; }
    HostItem own() const { return list_->ownItem(); }
    std::size_t publications() { return published_.now().size(); }
    int probesAnswered() const { return fileService_.probes.load(); }

private:
    static constexpr const char* kPipe = "flood_peer_records";
    std::string pipeFolder() const { return dir_.str() + "/pipes"; }

    std::string ns_;
    TempDir dir_;
    HostTable table_;
    std::unique_ptr<HostListFile> list_;
    PublishedRecords published_;
    std::unique_ptr<PipeServer> collector_;
    std::atomic<std::int32_t> isAnswer_{1};
    std::atomic<std::int32_t> port_{8683};
    ProbeAnswerer fileService_;
    std::unique_ptr<PresenceHandler<TcpSocket>> service_;
    std::unique_ptr<TcpListener<TcpSocket>> listener_;
    std::thread listenThread_;
};

// The stored path of the finished transfer of a file named `name`, as the
// instance prints it; empty when none is printed within `timeoutMs`.
inline std::string finishedPath(CliProcess& serve, const std::string& name, int timeoutMs) {
    const auto deadline = LoadClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (const std::string& line : serve.lines()) {
            const std::string::size_type at = line.find(": ");
            if (line.rfind("finished task ", 0) == 0 && at != std::string::npos && line.size() > name.size() &&
                line.compare(line.size() - name.size() - 1, std::string::npos, "/" + name) == 0)
                return line.substr(at + 2);
        }
        if (LoadClock::now() >= deadline)
            return {};
        serve.waitForLine("\x01never\x01", 50);
    }
}

// One velumo-cli serve with a home of its own, and senders of files to it
// from other processes.
class ServeFixture : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(home.str() + "/run"); }
    void TearDown() override {
        if (serve) {
            serve->signal(SIGTERM);
            EXPECT_EQ(serve->wait(5000), 0);
        }
    }

    // Settings of the instance (config.ini text), before startServe.
    void writeSettings(const std::string& ini) { home.write(".config/velumo-cli/data/config.ini", ini); }
    // Starts the instance (through `wrapper` when given) and waits until it
    // listens.
    void startServe(const std::vector<std::string>& wrapper = {}) {
        serve = std::make_unique<CliProcess>(std::vector<std::string>{"serve"}, home.str(),
                                             std::vector<std::string>{"XDG_RUNTIME_DIR=" + home.str() + "/run"},
                                             wrapper);
        ASSERT_NE(serve->waitForLine("listening on port 8683"), "") << serve->stderrText();
        pid = serve->pid();
    }

    // Sends `bytes` as the file `name` from another process to `address`;
    // the sender.
    std::unique_ptr<CliProcess> startSend(const std::string& name, const std::string& bytes,
                                          const std::string& address = "127.0.0.1",
                                          const std::vector<std::string>& wrapper = {}) {
        const std::string path = (files.path() / name).string();
        EXPECT_TRUE(writeBytes(path, bytes));
        return std::make_unique<CliProcess>(std::vector<std::string>{"send", address, path}, senderHome.str(),
                                            std::vector<std::string>{}, wrapper);
    }
    void expectArrived(CliProcess& send, const std::string& name, const std::string& bytes) {
        EXPECT_EQ(send.wait(30000), 0) << send.stderrText();
        const std::string stored = finishedPath(*serve, name, 10000);
        ASSERT_FALSE(stored.empty()) << ::testing::PrintToString(serve->lines());
        EXPECT_TRUE(fileEquals(stored, bytes)) << stored;
    }

    TempDir home;
    TempDir senderHome;
    TempDir files;
    std::unique_ptr<CliProcess> serve;
    pid_t pid = -1;
};

}  // namespace velumo::test
