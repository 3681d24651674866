#pragma once
// Client-only connection engine for many short outgoing TCP conversations
// (connect, write a few bytes, read a short answer, close) without a thread
// per connection. Every operation names its context; when it completes, a
// worker thread runs the context's continuation, which either continues a
// partial transfer or calls the caller's callback. Connection failures reach
// one engine-wide event callback as small codes.
//
// Underneath: non-blocking sockets on one epoll set. An operation arms its
// socket one-shot; the worker that sees the readiness performs the transfer
// itself, so callers observe completions as if the system had done the I/O.
// An eventfd wakes the workers (stop, cancelled operations). Every pending
// operation has a bound: a connect or a transfer step that sees no progress
// within its time-out fails with ETIMEDOUT.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/stop_signal.h"

namespace velumo {

class ConnectionEngine;
class ConnectionContext;

// One worker thread of the engine.
struct EngineWorker {
    int index = 0;
    ConnectionEngine* engine = nullptr;
    std::thread thread;                    // not joinable: not started
    std::atomic<int64_t> completions{-1};  // completions this worker took
    Event exited;
};

// Caller's callback of one operation; runs on a worker and must return quickly.
using ContextCallback = std::function<void(ConnectionContext& context, EngineWorker* worker)>;
// Engine-wide event callback; `worker` is null when the event did not come
// from a worker (a release on the caller's thread).
using EngineEventCallback = std::function<void(ConnectionContext& context, int code, EngineWorker* worker)>;

namespace connection_engine {

// Context states.
enum class ContextState : int32_t {
    kNoSocket = 0,
    kSocketReady = 1,  // new, or after a failed connect
    kReceived = 2,
    kSent = 3,
    kReceivePending = 5,
    kSendPending = 6,
    kConnectPending = 8,
    kReleasing = 10,
};

// Context phases.
enum class ContextPhase : int32_t {
    kFree = 0,
    kInUse = 1,  // connect started or connected
};

// Context flags.
inline constexpr uint8_t kFlagCounted = 0x01;
inline constexpr uint8_t kFlagCloseOnRecycle = 0x02;
inline constexpr uint8_t kFlagSocket = 0x04;
inline constexpr uint8_t kFlagNewSocketAfterClose = 0x20;
inline constexpr uint8_t kConnectFlags =
    kFlagCounted | kFlagCloseOnRecycle | kFlagSocket | kFlagNewSocketAfterClose;  // 39

// Event codes.
inline constexpr int kEventRefused = 1;         // ECONNREFUSED
inline constexpr int kEventTimedOut = 2;        // ETIMEDOUT
inline constexpr int kEventUnreachable = 3;     // EADDRNOTAVAIL, ENETUNREACH, EHOSTUNREACH
inline constexpr int kEventPeerClosed = 4;      // 0-byte completion on an open connection
inline constexpr int kEventTransferFailed = 5;  // send or receive failed
inline constexpr int kEventRecycled = 6;        // closed by recycle, free again
inline constexpr int kEventAddressInUse = 7;    // EADDRINUSE
inline constexpr int kEventAborted = 8;         // ECONNABORTED during connect

inline constexpr int32_t kBufferSize = 4096;

// A LAN peer answers a SYN in milliseconds; the system's own limit (about
// two minutes) would hold sweep contexts and stop far too long.
inline constexpr int kDefaultConnectTimeoutMs = 5000;
// Longest wait for one send or receive step of an established conversation.
inline constexpr int kDefaultTransferTimeoutMs = 10000;

}  // namespace connection_engine

class ConnectionEngine {
public:
    ConnectionEngine();
    ~ConnectionEngine();
    ConnectionEngine(const ConnectionEngine&) = delete;
    ConnectionEngine& operator=(const ConnectionEngine&) = delete;

    // The process-wide engine.
    static ConnectionEngine& instance();

    // Stores the event callback; creates the epoll set and `workers` worker
    // records (below 1: one per processor) unless it exists already.
    void init(EngineEventCallback onEvent, int workers);
    // Starts a thread for every worker record that has none; false when one
    // cannot be started or the engine was stopped.
    bool startWorkers();
    // Stops the workers: sets the stop flag and wakes them, waits at most
    // 200 ms in all. No callback starts once the flag is set; the threads are
    // joined here when they left in time, else by the destructor.
    void stop();

    // Gives the context a fresh non-blocking socket: kSocketReady, kInUse.
    bool newSocket(ConnectionContext& c);
    // Binds to any address and port 0 when asked, then adds the socket to
    // the epoll set. A failure is kept as the last error text.
    bool attach(ConnectionContext& c, bool bindFirst);
    // Closes the context's socket (a fresh one follows with the connect
    // flags), then sends event 6 and hands the context back. Returns 1.
    int recycle(ConnectionContext& c);

    // Time-outs of pending connects and of transfer steps, in milliseconds.
    void setTimeouts(int connectMs, int transferMs);

    bool stopped() const { return stop_.stopping(); }
    int runningWorkers() const { return running_.load(); }
    // The event code of a failed connect's error, 0 for errors without one.
    static int connectEvent(int error);

private:
    friend class ConnectionContext;
    struct Outcome {
        bool ok;
        int32_t bytes;
        int error;
    };

    void ensureStarted();
    void enroll(ConnectionContext& c);
    void forget(ConnectionContext& c);
    // Arms one operation; 0 or the error that kept it from starting.
    int post(ConnectionContext& c, connection_engine::ContextState state, uint32_t events, int timeoutMs);
    void closeSocket(ConnectionContext& c);

    void workerLoop(EngineWorker* w);
    void onReady(uint64_t key, EngineWorker* w);
    void takeCancelled(EngineWorker* w);
    void expire(EngineWorker* w);
    void complete(ConnectionContext& c, Outcome out, EngineWorker* w);
    void fireEvent(ConnectionContext& c, int code, EngineWorker* w);

    // Under mutex_.
    ConnectionContext* pendingLocked(uint64_t key);
    void finishPendingLocked(ConnectionContext& c);
    void closeLocked(ConnectionContext& c);
    bool makeSocketLocked(ConnectionContext& c);
    void wakeLocked();

    mutable std::mutex mutex_;
    int epoll_ = -1;
    int wake_ = -1;  // eventfd, semaphore mode
    std::vector<std::unique_ptr<EngineWorker>> workers_;
    std::atomic<int> running_{0};
    StopSignal stop_;  // the workers wait in epoll: the eventfd wakes them
    EngineEventCallback onEvent_;
    std::vector<ConnectionContext*> slots_;  // every live context, by slot
    std::vector<uint32_t> freeSlots_;
    std::vector<uint64_t> cancelled_;  // keys of operations ended by closeSocket
    int pending_ = 0;                  // armed operations
    uint32_t nextSeq_ = 0;
    std::atomic<int> connectTimeoutMs_{connection_engine::kDefaultConnectTimeoutMs};
    std::atomic<int> transferTimeoutMs_{connection_engine::kDefaultTransferTimeoutMs};
};

// One reusable connection context. A context has at most one operation
// pending; it is started by a caller thread after isIdle(), or by the
// callback of the previous operation, and completed by a worker. The event
// callback must not start a conversation on its context: the worker hands
// the context back only after that callback returned. Destroy a context only
// while it is idle or after the engine stopped.
class ConnectionContext {
public:
    // Starts `engine` (no event callback, one worker) when it is not yet.
    explicit ConnectionContext(ConnectionEngine& engine = ConnectionEngine::instance());
    ~ConnectionContext();
    ConnectionContext(const ConnectionContext&) = delete;
    ConnectionContext& operator=(const ConnectionContext&) = delete;

    // Starts a connect to host (dotted address, else the first IPv4 address
    // name resolution gives) and port; `callback` runs once it is connected.
    // Failures that come later arrive as events.
    bool connect(ContextCallback callback, const std::string& host, uint16_t port);
    // Reads n bytes into `buffer`; without buffer, at most 4096 bytes into
    // the cleared inline buffer, n = 0 meaning whatever arrives first. The
    // callback runs once all n bytes are in (n = 0: after the first piece).
    bool receive(ContextCallback callback, char* buffer, int32_t n);
    // Writes n bytes of `data` (null: of the inline buffer), which must stay
    // valid until the callback, which runs once all n bytes are sent.
    bool send(ContextCallback callback, const char* data, int32_t n);
    // Ends the conversation: kReleasing and recycle. False, and nothing done,
    // on a context that was never connected.
    bool release();
    // True when the context can take a new conversation: no socket, or a
    // socket that is not connected and has no operation in progress. The
    // strict form (used before a new conversation) and the plain form (used
    // while waiting for conversations to end) are alike here: the rest after
    // a disconnect-for-reuse does not exist on this platform.
    bool isIdle(bool strict) const;
    // Shuts down and closes the socket. An operation in progress completes
    // as cancelled (ECANCELED) on a worker, like an aborted system operation.
    void closeSocket();

    connection_engine::ContextState state() const { return state_.load(); }
    connection_engine::ContextPhase phase() const { return phase_.load(); }
    int handle() const { return handle_.load(); }
    uint8_t flags() const { return flags_; }
    ConnectionEngine& engine() const { return engine_; }

    // Progress of the current operation; written by the thread that owns the
    // context at the time (the starter, then the completing worker).
    char* bufferPtr = nullptr;  // buffer descriptor of the pending transfer
    int32_t bufferLen = 0;
    char inlineBuffer[connection_engine::kBufferSize] = {};
    int32_t lastCompletionSize = 0;
    int32_t bytesSent = 0;
    int32_t bytesReceived = 0;
    int32_t bytesToSend = 0;
    int32_t bytesToReceive = 0;
    int32_t receiveCompletions = 0;
    int32_t sendCompletions = 0;
    int32_t lastError = 0;  // errno of the last failed completion or connect
    void* user = nullptr;   // the caller's state for this context
    sockaddr_in peer{};

private:
    friend class ConnectionEngine;
    using Continuation = void (*)(ConnectionContext& c, EngineWorker* w);
    static void runCallback(ConnectionContext& c, EngineWorker* w);
    static void receiveContinuation(ConnectionContext& c, EngineWorker* w);
    static void sendContinuation(ConnectionContext& c, EngineWorker* w);

    ConnectionEngine& engine_;
    uint8_t flags_ = 0;
    std::atomic<int> handle_{-1};
    std::atomic<connection_engine::ContextState> state_{connection_engine::ContextState::kNoSocket};
    std::atomic<connection_engine::ContextPhase> phase_{connection_engine::ContextPhase::kFree};
    Continuation continuation_ = nullptr;
    ContextCallback callback_;

    // Engine bookkeeping, under the engine's mutex.
    uint32_t slot_ = 0;
    uint64_t key_ = 0;  // slot and arm sequence of the armed operation
    bool pending_ = false;
    bool registered_ = false;
    bool bound_ = false;
    uint32_t deadline_ = 0;
};

}  // namespace velumo
