/*
 * Drives connection contexts over real loopback sockets, from a full round trip through time-outs,
 * resets and cancelled operations to stopping and descriptor leaks. LoopbackServer plays a peer
 * that answers, closes or stays silent, UnansweredListener one whose connects stay pending, and
 * Rig supplies a one-worker engine with an event log. A conversation is a chain of callbacks: the
 * connect callback posts the send, its callback posts the receive, and the last one may release
 * the context. Callbacks run on a worker thread while the test thread polls for the outcome, so
 * the counters and logs they share are atomic or behind a mutex.
 */
#include "discovery/connection_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tick.h"

namespace velumo {
namespace {

using namespace connection_engine;

constexpr const char* kLoopback = "127.0.0.1";

// The directory iterator holds a descriptor of its own while it runs, so the result is one too
// high. Two counts taken this way still compare correctly, because both include it.
int openFdCount() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Polls `done` every few milliseconds for at most `ms`.
bool waitUntil(const std::function<bool()>& done, int ms = 5000) {
    const uint32_t start = tickCount();
    while (!done()) {
        // The unsigned difference stays right when the tick count wraps: from 0xfffffff0 to 0x10
        // it gives 32.
        if (tickCount() - start > static_cast<uint32_t>(ms)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A TCP socket on 127.0.0.1 with a port of its own; listening when backlog >= 0.
int boundSocket(uint16_t& port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was. With
    // a negative backlog the socket is bound but never listens, so a connect to it is refused
    // while the open descriptor keeps the port taken.
    sockaddr_in a = loopbackAddress(0);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (backlog >= 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        // ADD_FAILURE marks the test as failed but does not leave the function, so the descriptor
        // is returned even then and may be -1.
        ADD_FAILURE() << "loopback socket: " << std::strerror(errno);
    }
    port = ntohs(a.sin_port);
    return fd;
}

// TCP may deliver the bytes in smaller pieces, so this loops until n have arrived. A closed
// connection (0) and an error or receive time-out (-1) both end it with false, with p perhaps
// partly filled.
bool readExactly(int fd, char* p, size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// One send call only: a partial write counts as failure and is not continued. MSG_NOSIGNAL turns a
// write to a closed connection into an error instead of a SIGPIPE that would end the test process.
bool writeAll(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Hands each accepted connection, one after the other, to a handler on the
// server's own thread. The handler returns false to keep the connection open
// until the server ends. Blocking calls on accepted sockets give up after 2 s.
class LoopbackServer {
public:
    using Handler = std::function<bool(int fd)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        // The socket must be listening and port_ set before the thread starts, since run() uses
        // the socket at once and tests read the port right after construction. The backlog of 256
        // lets many clients connect while the handler is busy with one.
        listen_ = boundSocket(port_, 256);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackServer() {
        // The order matters: kept_ belongs to the server thread until the join, so it needs no
        // lock, and the listening socket must stay open while that thread may still poll it.
        stop_ = true;
        thread_.join();
        for (int fd : kept_) ::close(fd);
        ::close(listen_);
    }
    uint16_t port() const { return port_; }

private:
    void run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // The 20 ms limit bounds how long stop_ can go unnoticed when nobody connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // The accepted sockets block, so without these limits a handler waiting for a client
            // that sends nothing would hang the join in the destructor.
            timeval limit{2, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            if (handler_(fd))
                ::close(fd);
            else
                kept_.push_back(fd);
        }
    }

    Handler handler_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> kept_;
    std::thread thread_;
};

// Reads the 4-byte request; `then` decides what becomes of the connection.
LoopbackServer::Handler afterRequest(std::function<bool(int fd)> then) {
    // The returned handler holds its own copy of `then`, so it can outlive this call. If the
    // request does not arrive whole, `then` is not called and the connection is closed.
    return [then](int fd) {
        char request[4];
        if (!readExactly(fd, request, sizeof request)) return true;
        return then(fd);
    };
}

bool answerPong(int fd) {
    writeAll(fd, "pong");
    return true;
}

// A listener whose accept queue is full: further SYNs are dropped, so a
// connect to it stays pending.
class UnansweredListener {
public:
    UnansweredListener() {
        // On Linux a backlog of 0 still leaves room for one finished connection. The filler takes
        // that place and nothing here ever accepts it, so the queue stays full for the object's
        // lifetime.
        listen_ = boundSocket(port_, 0);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopbackAddress(port_);
        if (::connect(filler_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            ADD_FAILURE() << "filler connect: " << std::strerror(errno);
    }
    ~UnansweredListener() {
        ::close(filler_);
        ::close(listen_);
    }
    uint16_t port() const { return port_; }

private:
    int listen_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
};

// One call of the engine's event callback; fromWorker tells whether a worker record came with it.
struct LoggedEvent {
    ConnectionContext* context;
    int code;
    bool fromWorker;
};

// An engine of the test's own with one worker and an event log.
class Rig {
public:
    explicit Rig(int connectMs = kDefaultConnectTimeoutMs, int transferMs = kDefaultTransferTimeoutMs) {
        // Time-outs and the callback are set before the workers start, so no worker runs with the
        // defaults when a test asked for shorter limits.
        engine.setTimeouts(connectMs, transferMs);
        engine.init(
            [this](ConnectionContext& c, int code, EngineWorker* w) {
                // Events can come from the worker or from the thread that calls release, hence the
                // lock here and in the readers below.
                std::lock_guard lock(mutex_);
                events_.push_back({&c, code, w != nullptr});
            },
            1);
        EXPECT_TRUE(engine.startWorkers());
    }
    ~Rig() {
        // The workers have to end before the contexts they may be serving go away. It also keeps
        // the event callback from touching mutex_ and events_, which are destroyed before the
        // engine because they are declared after it.
        engine.stop();
        contexts.clear();
    }
    ConnectionContext& add() {
        // Each context is allocated on its own, so references handed out earlier stay valid when
        // the vector grows.
        contexts.push_back(std::make_unique<ConnectionContext>(engine));
        return *contexts.back();
    }
    // Without a context the codes of all events are returned, in order of arrival; with one, just
    // its own.
    std::vector<int> codes(const ConnectionContext* c = nullptr) {
        std::lock_guard lock(mutex_);
        std::vector<int> out;
        for (const auto& e : events_)
            if (!c || e.context == c) out.push_back(e.code);
        return out;
    }
    std::vector<LoggedEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t eventCount() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

    ConnectionEngine engine;
    std::vector<std::unique_ptr<ConnectionContext>> contexts;

private:
    std::mutex mutex_;
    std::vector<LoggedEvent> events_;
};

// connect, send "ping", receive 4 bytes; counts how far it got.
struct Exchange {
    // One byte more than the reply needs: the zero left at the end lets tests compare it as a C
    // string.
    char reply[5] = {};
    std::atomic<int> connected{0};
    std::atomic<int> answered{0};
    std::atomic<int> refusedToStart{0};
    bool releaseWhenAnswered = true;

    bool start(ConnectionContext& c, uint16_t port) {
        return c.connect(
            [this](ConnectionContext& c, EngineWorker*) {
                ++connected;
                // A send that cannot even be posted gets counted, as no callback would follow to
                // show why the exchange stands still.
                if (!c.send([this](ConnectionContext& c, EngineWorker*) { onSent(c); }, "ping", 4)) ++refusedToStart;
            },
            kLoopback, port);
    }
    void onSent(ConnectionContext& c) {
        const bool posted = c.receive(
            [this](ConnectionContext& c, EngineWorker*) {
                // The count rises before the release, so answered == 1 does not yet mean that the
                // context is free again. Tests that look at the context afterwards wait for isIdle
                // as well.
                ++answered;
                if (releaseWhenAnswered) c.release();
            },
            reply, 4);
        if (!posted) ++refusedToStart;
    }
};

// Descriptor numbers are reused as soon as they are closed, so a fresh socket may get the old
// number. The inode tells the two sockets apart; 0 means fstat failed.
ino_t socketInode(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// getpeername fails on a socket without a peer, which is how an unused socket is recognised.
bool isConnected(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
}

TEST(ConnectionEngine, RoundTripRunsContinuationsAndCallbacksInOrder) {
    // The reply comes in three pieces, each only after the worker took the
    // previous one, so the 3000-byte receive needs exactly three completions.
    Rig rig;  // outlives the server, which reads the worker record
    std::atomic<EngineWorker*> worker{nullptr};
    auto completionsReach = [&](int64_t n) {
        // The worker pointer is not null here: the connect callback stores it before it posts the
        // send, and the server asks only after it has read the request.
        return waitUntil([&] { return worker.load()->completions.load() >= n; }, 3000);
    };
    std::string request(12, 'q');
    LoopbackServer server([&](int fd) {
        char got[12];
        if (!readExactly(fd, got, sizeof got) || std::string(got, 12) != request) return true;
        // connect, send and every piece are one completion each, from -1.
        for (int piece = 0; piece < 3; ++piece) {
            // Piece 0 waits for count 2, piece 1 for 3 and piece 2 for 4: counting from -1, the
            // connect brings it to 0 and the send to 1. Without the wait, TCP could merge pieces
            // into one completion.
            writeAll(fd, std::string(1000, static_cast<char>('a' + piece)));
            if (!completionsReach(2 + piece)) return true;
        }
        // Sent only after the 3000 bytes were taken, so these five bytes belong to the second
        // receive alone.
        writeAll(fd, "tail!");
        return true;
    });

    ConnectionContext& c = rig.add();
    const auto testThread = std::this_thread::get_id();
    std::mutex m;
    std::vector<std::string> steps;
    bool onWorkers = true;
    auto step = [&](const std::string& s, EngineWorker* w) {
        std::lock_guard lock(m);
        steps.push_back(s);
        // Stays true only if every step ran on worker 0, the rig's single worker, and not on the
        // test's own thread. One miss makes it false for good.
        onWorkers = onWorkers && w && w->index == 0 && std::this_thread::get_id() != testThread;
    };
    std::vector<char> reply(3000);
    ino_t firstSocket = 0;

    // Each callback posts the next operation, so the steps can only be logged in the order of the
    // conversation. The locals captured by reference live until the isIdle wait below has seen the
    // release.
    ASSERT_TRUE(c.connect(
        [&](ConnectionContext& c, EngineWorker* w) {
            worker = w;
            step("connected state=" + std::to_string(static_cast<int>(c.state())) + " phase=" + std::to_string(static_cast<int>(c.phase())), w);
            c.send(
                [&](ConnectionContext& c, EngineWorker* w) {
                    step("sent state=" + std::to_string(static_cast<int>(c.state())) + " bytes=" + std::to_string(c.bytesSent), w);
                    c.receive(
                        [&](ConnectionContext& c, EngineWorker* w) {
                            step("received state=" + std::to_string(static_cast<int>(c.state())) +
                                     " bytes=" + std::to_string(c.bytesReceived) +
                                     " completions=" + std::to_string(c.receiveCompletions),
                                 w);
                            // With no buffer and size 0 the data goes to the context's
                            // inlineBuffer and the receive ends with what one completion brings,
                            // here 5 bytes. The byte and completion counts start again for this
                            // receive.
                            c.receive(
                                [&](ConnectionContext& c, EngineWorker* w) {
                                    step("inline bytes=" + std::to_string(c.bytesReceived) + " text=" +
                                             std::string(c.inlineBuffer) +
                                             " completions=" + std::to_string(c.receiveCompletions),
                                         w);
                                    // The inode has to be read before the release, which replaces
                                    // this socket.
                                    firstSocket = socketInode(c.handle());
                                    EXPECT_TRUE(c.release());
                                },
                                nullptr, 0);
                        },
                        reply.data(), 3000);
                },
                request.data(), 12);
        },
        kLoopback, server.port()));
    EXPECT_EQ(c.flags(), kConnectFlags);

    ASSERT_TRUE(waitUntil([&] { return c.isIdle(true); }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(steps, (std::vector<std::string>{
                             "connected state=8 phase=1",
                             "sent state=3 bytes=12",
                             "received state=2 bytes=3000 completions=3",
                             "inline bytes=5 text=tail! completions=1",
                         }));
        EXPECT_TRUE(onWorkers);
    }
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + 1000), std::string(1000, 'a'));
    EXPECT_EQ(std::string(reply.begin() + 1000, reply.begin() + 2000), std::string(1000, 'b'));
    EXPECT_EQ(std::string(reply.begin() + 2000, reply.end()), std::string(1000, 'c'));

    // Release recycles on the spot: one event 6, without worker record, and
    // the context holds a fresh, unconnected socket for the next connect.
    const auto events = rig.events();
    // The successful connect, send and receives report through their own callbacks and add nothing
    // to the event log.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, kEventRecycled);
    EXPECT_EQ(events[0].context, &c);
    EXPECT_FALSE(events[0].fromWorker);
    EXPECT_EQ(c.state(), ContextState::kSocketReady);
    EXPECT_EQ(c.phase(), ContextPhase::kInUse);
    ASSERT_GE(c.handle(), 0);
    EXPECT_FALSE(isConnected(c.handle()));
    EXPECT_NE(socketInode(c.handle()), firstSocket);
}

TEST(ConnectionEngine, ReleasedContextHoldsTheNextConversationOnItsFreshSocket) {
    LoopbackServer server(afterRequest(answerPong));
    Rig rig;
    ConnectionContext& c = rig.add();
    EXPECT_FALSE(c.release()) << "a context that never connected has nothing to release";

    std::vector<ino_t> sockets;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Exchange exchange;
        ASSERT_TRUE(exchange.start(c, server.port()));
        // Both conditions are needed: the next round may connect only once the release is through,
        // and the inode read below must be that of the fresh socket.
        ASSERT_TRUE(waitUntil([&] { return exchange.answered == 1 && c.isIdle(true); }));
        EXPECT_STREQ(exchange.reply, "pong");
        sockets.push_back(socketInode(c.handle()));
    }
    EXPECT_NE(sockets[0], sockets[1]);
    EXPECT_NE(sockets[1], sockets[2]);
    EXPECT_EQ(rig.codes(&c), (std::vector<int>{kEventRecycled, kEventRecycled, kEventRecycled}));
}

// What the engine reports when a conversation cannot be held, and that the
// context can hold the next one afterwards.
TEST(ConnectionEngine, FailedConversationsGiveTheirEventCodes) {
    enum class Peer {
        ClosedPort,
        Unanswered,
        ClosesAfterRequest,
        ResetsAfterRequest,
        Silent
    };
    // One way a conversation can fail, with the full list of events in order and what the context
    // looks like afterwards. waitsForTimeOut marks the cases that end only because the engine's
    // limit ran out.
    struct Case {
        const char* name;
        Peer peer;
        std::vector<int> events;
        int lastError;
        ContextState stateAfter;
        ContextPhase phaseAfter;
        bool waitsForTimeOut;
    };
    // A connect that fails gives a single event and leaves the context kFree. Once connected, a
    // failure gives its own event first and kEventRecycled second, and the context stays kInUse. A
    // peer that closes in good order leaves lastError at 0.
    const Case cases[] = {
        {"closed port", Peer::ClosedPort, {kEventRefused}, ECONNREFUSED, ContextState::kSocketReady, ContextPhase::kFree, false},
        {"SYN never answered", Peer::Unanswered, {kEventTimedOut}, ETIMEDOUT, ContextState::kSocketReady, ContextPhase::kFree, true},
        {"peer closes", Peer::ClosesAfterRequest, {kEventPeerClosed, kEventRecycled}, 0, ContextState::kSocketReady, ContextPhase::kInUse, false},
        {"peer resets", Peer::ResetsAfterRequest, {kEventTransferFailed, kEventRecycled}, ECONNRESET, ContextState::kSocketReady, ContextPhase::kInUse, false},
        {"peer never answers", Peer::Silent, {kEventTransferFailed, kEventRecycled}, ETIMEDOUT, ContextState::kSocketReady, ContextPhase::kInUse, true},
    };
    constexpr int kTimeOutMs = 300;
    LoopbackServer answering(afterRequest(answerPong));

    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::unique_ptr<LoopbackServer> server;
        std::unique_ptr<UnansweredListener> unanswered;
        int closedPortFd = -1;
        uint16_t port = 0;
        switch (tc.peer) {
        // Bound without listening, so the connect is refused; holding the descriptor keeps another
        // socket from taking the port meanwhile.
        case Peer::ClosedPort: closedPortFd = boundSocket(port, -1); break;
        case Peer::Unanswered:
            unanswered = std::make_unique<UnansweredListener>();
            port = unanswered->port();
            break;
        case Peer::ClosesAfterRequest:
            server = std::make_unique<LoopbackServer>(afterRequest([](int) { return true; }));
            break;
        case Peer::ResetsAfterRequest:
            server = std::make_unique<LoopbackServer>(afterRequest([](int fd) {
                // Lingering switched on with zero seconds makes close send a reset instead of the
                // normal end of stream, so the client sees ECONNRESET.
                linger hard{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                return true;
            }));
            break;
        case Peer::Silent:
            // Returning false keeps the connection open, so neither data nor an end of stream
            // arrives and only the transfer time-out can end the receive.
            server = std::make_unique<LoopbackServer>(afterRequest([](int) { return false; }));
            break;
        }
        if (server) port = server->port();

        // Declared after the server, so at the end of each round the engine stops before its peer
        // goes away.
        Rig rig(kTimeOutMs, kTimeOutMs);
        ConnectionContext& c = rig.add();
        Exchange exchange;
        const uint32_t start = tickCount();
        ASSERT_TRUE(exchange.start(c, port));
        ASSERT_TRUE(waitUntil([&] { return rig.codes().size() >= tc.events.size() && c.isIdle(true); }))
            << "events so far: " << rig.codes().size();
        const uint32_t elapsed = tickCount() - start;
        EXPECT_EQ(rig.codes(), tc.events);
        EXPECT_EQ(exchange.answered, 0);
        EXPECT_EQ(c.lastError, tc.lastError);
        EXPECT_EQ(c.state(), tc.stateAfter);
        EXPECT_EQ(c.phase(), tc.phaseAfter);
        if (tc.waitsForTimeOut) {
            // The lower bound shows that the limit really ran out and the failure did not come
            // early; the upper one leaves a slow machine ten times the 300 ms.
            EXPECT_GE(elapsed, static_cast<uint32_t>(kTimeOutMs));
            EXPECT_LT(elapsed, 3000u);
        }

        // The same context, with the socket it kept or a fresh one, talks to
        // a peer that answers.
        Exchange next;
        ASSERT_TRUE(next.start(c, answering.port()));
        ASSERT_TRUE(waitUntil([&] { return next.answered == 1; }));
        EXPECT_STREQ(next.reply, "pong");
        if (closedPortFd >= 0) ::close(closedPortFd);
    }
}

TEST(ConnectionEngine, CloseSocketEndsThePendingOperationAsCancelled) {
    struct Case {
        const char* name;
        bool connectPending;  // else a receive is pending
        std::vector<int> events;
    };
    const Case cases[] = {
        // A cancelled connect is no connect failure of its own: no event.
        {"connect pending", true, {kEventRecycled}},
        {"receive pending", false, {kEventTransferFailed, kEventRecycled}},
    };
    LoopbackServer silent(afterRequest([](int) { return false; }));
    UnansweredListener unanswered;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig rig;
        ConnectionContext& c = rig.add();
        Exchange exchange;
        ASSERT_TRUE(exchange.start(c, tc.connectPending ? unanswered.port() : silent.port()));
        const ContextState pending = tc.connectPending ? ContextState::kConnectPending : ContextState::kReceivePending;
        // closeSocket must hit the operation under test. Closing earlier could catch the receive
        // case while it is still connecting or sending, which would give other events.
        ASSERT_TRUE(waitUntil([&] { return c.state() == pending; }));
        c.closeSocket();
        ASSERT_TRUE(waitUntil([&] { return rig.codes().size() >= tc.events.size() && c.isIdle(true); }));
        EXPECT_EQ(rig.codes(), tc.events);
        // The error tells a deliberate close apart from a time-out, although both end an operation
        // that was still waiting.
        EXPECT_EQ(c.lastError, ECANCELED);
        EXPECT_EQ(c.state(), ContextState::kSocketReady);
        EXPECT_GE(c.handle(), 0);
    }
}

TEST(ConnectionEngine, TwoHundredContextsAtOnceAllCompleteAndLeaveNoDescriptor) {
    constexpr int kContexts = 200;
    // Counted outside the inner block, so that the server, the rig and all contexts are destroyed
    // before the second count. A socket left open by any of the 200 conversations would show as a
    // difference.
    const int fdsBefore = openFdCount();
    {
        LoopbackServer server(afterRequest(answerPong));
        Rig rig;
        std::vector<std::unique_ptr<Exchange>> exchanges;
        for (int i = 0; i < kContexts; ++i) {
            // Exchange holds atomics and cannot be moved, and its callbacks keep its address, so
            // the vector stores pointers.
            exchanges.push_back(std::make_unique<Exchange>());
            ASSERT_TRUE(exchanges.back()->start(rig.add(), server.port())) << i;
        }
        auto answered = [&] {
            int n = 0;
            for (const auto& e : exchanges) n += e->answered;
            return n;
        };
        ASSERT_TRUE(waitUntil([&] { return answered() == kContexts; }, 20000)) << answered();
        for (int i = 0; i < kContexts; ++i) {
            EXPECT_STREQ(exchanges[i]->reply, "pong") << i;
            EXPECT_EQ(exchanges[i]->refusedToStart, 0) << i;
        }
        // The last answers may be counted before their releases have been reported, so the events
        // are waited for separately: one per context.
        ASSERT_TRUE(waitUntil([&] { return rig.eventCount() == kContexts; }));
        for (const LoggedEvent& e : rig.events()) EXPECT_EQ(e.code, kEventRecycled);
        for (const auto& c : rig.contexts) EXPECT_TRUE(c->isIdle(false));
    }
    EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST(ConnectionEngine, StopWithConnectsInFlightEndsWithin200msAndSilencesCallbacks) {
    uint16_t closedPort = 0;
    const int closedPortFd = boundSocket(closedPort, -1);
    UnansweredListener unanswered;
    std::atomic<int> callbacks{0};
    std::atomic<int> startsAfterStop{0};
    std::atomic<bool> stopped{false};
    {
        Rig rig;
        // Half the contexts wait on connects that are never answered; the
        // other half keep failing against a closed port, restarted by a
        // driver like the sweep does, so events are due all the time.
        for (int i = 0; i < 20; ++i) {
            ConnectionContext& c = rig.add();
            ASSERT_TRUE(c.connect([&](ConnectionContext&, EngineWorker*) { ++callbacks; }, kLoopback, unanswered.port()));
        }
        std::vector<ConnectionContext*> cycling;
        for (int i = 0; i < 20; ++i) cycling.push_back(&rig.add());
        std::atomic<bool> driving{true};
        std::thread driver([&] {
            while (driving) {
                for (ConnectionContext* c : cycling) {
                    if (!c->isIdle(true)) continue;
                    // Read before the connect, not after it. A start that overlaps with stop() is
                    // thus left out, and startsAfterStop counts only those begun once stop() had
                    // returned.
                    const bool afterStop = stopped;
                    const bool started = c->connect([&](ConnectionContext&, EngineWorker*) { ++callbacks; }, kLoopback,
                                                    closedPort);
                    if (started && afterStop) ++startsAfterStop;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // With 20 contexts failing in turn, more than 100 events mean at least one of them has
        // been restarted five times, so stop() meets an engine in full swing.
        ASSERT_TRUE(waitUntil([&] { return rig.eventCount() > 100; }));

        const auto before = std::chrono::steady_clock::now();
        rig.engine.stop();
        const auto took = std::chrono::steady_clock::now() - before;
        stopped = true;
        // Taken after stop() has returned; the events and callbacks must not grow past these
        // values even though the driver keeps trying to connect.
        const size_t eventsAtStop = rig.eventCount();
        const int callbacksAtStop = callbacks;

        EXPECT_LT(took, std::chrono::milliseconds(200));
        EXPECT_EQ(rig.engine.runningWorkers(), 0);
        // Gives a late event or callback time to show up; comparing at once could miss it.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(rig.eventCount(), eventsAtStop);
        EXPECT_EQ(callbacks, callbacksAtStop);
        EXPECT_EQ(callbacks, 0) << "no connect to either peer can succeed";
        driving = false;
        // The driver uses the cycling contexts and the locals above, so it has to end before the
        // release below and before the rig is destroyed.
        driver.join();
        EXPECT_EQ(startsAfterStop, 0);
        // A release after stop closes the socket but tells nobody.
        EXPECT_TRUE(cycling[0]->release());
        EXPECT_EQ(rig.eventCount(), eventsAtStop);
    }
    ::close(closedPortFd);
}

TEST(ConnectionEngine, StopWakesWorkersWaitingWithoutTimeOut) {
    // Nothing pending: the workers wait without limit until the stop token.
    ConnectionEngine engine;
    // Works without an event callback, and with three workers a stop that wakes just one of them
    // would not pass.
    engine.init(nullptr, 3);
    ASSERT_TRUE(engine.startWorkers());
    ASSERT_TRUE(waitUntil([&] { return engine.runningWorkers() == 3; }));
    // A worker counts as running before it has necessarily reached its wait; the short sleep makes
    // it likely that all three are blocked when stop() comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto before = std::chrono::steady_clock::now();
    engine.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(200));
    EXPECT_EQ(engine.runningWorkers(), 0);
    // Stopping is final: the same engine refuses to start workers again.
    EXPECT_FALSE(engine.startWorkers());
}

TEST(ConnectionEngine, AContextStartsAnEngineThatIsNotRunningAndHoldsItsConversation) {
    // Discovery's contexts name no engine: the first of them must find the
    // process engine running, as a context of an engine nobody started does.
    LoopbackServer server(afterRequest(answerPong));
    ConnectionEngine neverStarted;
    const struct {
        const char* what;
        ConnectionEngine* engine;
    } cases[] = {{"process engine", nullptr}, {"engine nobody started", &neverStarted}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Both branches create the context directly in `c`, so nothing is copied or moved. The one
        // without an argument binds to the process engine.
        ConnectionContext c = k.engine ? ConnectionContext(*k.engine) : ConnectionContext();
        EXPECT_EQ(&c.engine(), k.engine ? k.engine : &ConnectionEngine::instance());
        Exchange exchange;
        // No startWorkers call comes before this; the answer can arrive only if the connect itself
        // got the workers going.
        ASSERT_TRUE(exchange.start(c, server.port()));
        ASSERT_TRUE(waitUntil([&] { return exchange.answered == 1 && c.isIdle(true); }));
        EXPECT_STREQ(exchange.reply, "pong");
    }
    // The second round started this engine's workers, and it is stopped here after its context is
    // gone. The process engine is left running.
    neverStarted.stop();
}

}  // namespace
}  // namespace velumo
