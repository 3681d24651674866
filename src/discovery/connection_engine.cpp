/*
 * Runs non-blocking TCP conversations on one epoll set served by a pool of worker threads. A
 * ConnectionContext starts a connect, receive or send; post() arms its socket for one event, and
 * the worker that gets the event does the transfer and hands the outcome to complete(). From there
 * the continuation either posts the rest of the transfer or runs the caller's callback. Time-outs
 * and closed sockets end an operation through complete() too. The slots, the pending count and the
 * cancelled keys are shared under mutex_, and whoever clears a pending mark under that lock is the
 * one to finish the operation. Callbacks run outside the lock, so they can start the next step.
 */
#include "discovery/connection_engine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/debug_output.h"
#include "platform/socket_errors.h"
#include "platform/tick.h"

namespace velumo {

using namespace connection_engine;

namespace {

// A context key carries its slot in the upper half, so this value could only clash with slot
// 0xffffffff at sequence 0xffffffff.
constexpr uint64_t kWakeKey = ~uint64_t{0};
constexpr int kScanMs = 50;  // granularity of the time-out checks
// The budget of stop() for all workers together, not for each one.
constexpr int kStopWaitMs = 200;
constexpr int kMaxEvents = 64;

// A dotted address is parsed directly. Anything else goes to getaddrinfo(), which can block the
// calling thread; the first IPv4 result is used, and only its address is copied, so the port set
// above stays.
bool resolve(const std::string& host, uint16_t port, sockaddr_in& out) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    out.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- engine

ConnectionEngine::ConnectionEngine() = default;

// Workers that outlasted the wait in stop() are joined here without a limit. The descriptors are
// closed only after that, because a running worker still uses them.
ConnectionEngine::~ConnectionEngine() {
    stop();
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
    if (wake_ >= 0) ::close(wake_);
    if (epoll_ >= 0) ::close(epoll_);
}

ConnectionEngine& ConnectionEngine::instance() {
    static ConnectionEngine engine;
    return engine;
}

// The event callback is replaced on every call, but the epoll set and the workers are made once: a
// later call with another worker count changes nothing there. The threads themselves start in
// startWorkers().
void ConnectionEngine::init(EngineEventCallback onEvent, int workers) {
    std::lock_guard lock(mutex_);
    onEvent_ = std::move(onEvent);
    if (epoll_ >= 0) return;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    // As a semaphore, each read takes a single token, so a count of N can release N workers.
    // Non-blocking, because several workers may wake for one token and the losers must not hang in
    // read().
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (epoll_ < 0 || wake_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
        if (wake_ >= 0) ::close(wake_);
        if (epoll_ >= 0) ::close(epoll_);
        // Both go back to -1 so that a later init() tries again instead of taking the engine for
        // ready.
        wake_ = epoll_ = -1;
        return;
    }
    // hardware_concurrency() may return 0 when the number is not known; at least one worker is
    // made.
    if (workers < 1) workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 0; i < workers; ++i) {
        auto w = std::make_unique<EngineWorker>();
        w->index = i;
        w->engine = this;
        workers_.push_back(std::move(w));
    }
}

// Lets a context be created before anyone called init(): the engine then runs with one worker and
// no event callback. A later init() can still set the callback. The lock ends before init() and
// startWorkers(), which take mutex_ themselves.
void ConnectionEngine::ensureStarted() {
    {
        std::lock_guard lock(mutex_);
        if (epoll_ >= 0) return;
    }
    init(nullptr, 1);
    startWorkers();
}

bool ConnectionEngine::startWorkers() {
    std::lock_guard lock(mutex_);
    if (stop_.stopping() || epoll_ < 0) return false;
    for (auto& w : workers_) {
        // Workers already running are skipped, so after a false return a further call starts only
        // those still lacking a thread.
        if (w->thread.joinable()) continue;
        try {
            w->thread = std::thread(&ConnectionEngine::workerLoop, this, w.get());
        } catch (const std::system_error&) {
            return false;
        }
    }
    return true;
}

// Wakes the workers and waits a short time for them to leave. The waiting happens outside mutex_,
// since a worker needs that lock on its way back to the stop check.
void ConnectionEngine::stop() {
    std::vector<EngineWorker*> started;
    {
        std::lock_guard lock(mutex_);
        if (!stop_.stop()) return;
        for (auto& w : workers_)
            if (w->thread.joinable()) started.push_back(w.get());
        // One token per worker: each leaves without taking it, so every
        // worker waiting on the set sees it.
        uint64_t tokens = workers_.size();
        if (wake_ >= 0 && tokens > 0 && ::write(wake_, &tokens, sizeof tokens) < 0)
            debugTrace("engine wake failed: %d\n", errno);
    }
    const uint32_t start = tickCount();
    for (EngineWorker* w : started) {
        // The workers share one deadline: if the first takes 150 ms of the 200, the second gets
        // 50, and once the time is used up the rest are only polled with 0.
        const int64_t left = kStopWaitMs - static_cast<int64_t>(tickCount() - start);
        // A worker still inside a long callback is joined by the destructor.
        if (w->exited.wait(left > 0 ? left : 0)) w->thread.join();
    }
}

// Takes effect with the next post(), which turns the value into a deadline; operations already
// pending keep theirs.
void ConnectionEngine::setTimeouts(int connectMs, int transferMs) {
    connectTimeoutMs_ = connectMs;
    transferTimeoutMs_ = transferMs;
}

// Translates a connect error into an event code. For 0 complete() fires no connect event and
// recycles the context instead of keeping its socket for another try.
int ConnectionEngine::connectEvent(int error) {
    switch (error) {
    case sockerr::kConnectionRefused: return kEventRefused;
    case sockerr::kTimedOut: return kEventTimedOut;
    case sockerr::kAddressNotAvailable:
    case sockerr::kNetworkUnreachable:
    case sockerr::kHostUnreachable: return kEventUnreachable;
    case sockerr::kAddressInUse: return kEventAddressInUse;
    case sockerr::kConnectionAborted: return kEventAborted;
    default: return 0;
    }
}

bool ConnectionEngine::newSocket(ConnectionContext& c) {
    bool made;
    {
        std::lock_guard lock(mutex_);
        closeLocked(c);
        made = makeSocketLocked(c);
    }
    if (!made) {
        c.state_ = ContextState::kNoSocket;
        return false;
    }
    c.phase_ = ContextPhase::kInUse;
    c.state_ = ContextState::kSocketReady;
    return true;
}

// Puts the socket into the epoll set, binding it first if asked. The bound_ and registered_ marks
// belong to the current socket, so a second call on the same one does nothing, while a new socket
// goes through both steps again.
bool ConnectionEngine::attach(ConnectionContext& c, bool bindFirst) {
    std::lock_guard lock(mutex_);
    const int fd = c.handle_;
    if (fd < 0) return false;
    if (bindFirst && !c.bound_) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return false;
        c.bound_ = true;
    }
    if (!c.registered_) {
        // Registered disarmed; each operation arms it once.
        epoll_event ev{};
        ev.events = EPOLLONESHOT;
        // epoll reports errors and hang-ups even when no event was asked for. Such an event
        // arrives here with sequence 0, which post() never hands out, so pendingLocked() drops it.
        ev.data.u64 = uint64_t{c.slot_} << 32;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
        c.registered_ = true;
    }
    return true;
}

// Ends the conversation: a pending operation is dropped without its callback, the socket is closed
// and, if the flags ask for it, replaced. Without the close flag the context is left as it is. The
// result is 1 either way.
int ConnectionEngine::recycle(ConnectionContext& c) {
    if (!(c.flags_ & kFlagCloseOnRecycle)) return 1;
    bool fresh = false;
    {
        std::lock_guard lock(mutex_);
        if (c.pending_) finishPendingLocked(c);
        closeLocked(c);
        if (c.flags_ & kFlagNewSocketAfterClose) fresh = makeSocketLocked(c);
    }
    // The context is handed back only after the event, so that the event
    // callback never races a new conversation started on it.
    fireEvent(c, kEventRecycled, nullptr);
    if (fresh) {
        c.phase_ = ContextPhase::kInUse;
        c.state_ = ContextState::kSocketReady;
    } else {
        c.state_ = ContextState::kNoSocket;
    }
    return 1;
}

// The slot number is what the epoll key carries instead of a pointer. A slot can be reused at
// once, because the sequence counter is common to all contexts and tells an old key from the new
// owner's.
void ConnectionEngine::enroll(ConnectionContext& c) {
    std::lock_guard lock(mutex_);
    if (!freeSlots_.empty()) {
        c.slot_ = freeSlots_.back();
        freeSlots_.pop_back();
        slots_[c.slot_] = &c;
    } else {
        c.slot_ = static_cast<uint32_t>(slots_.size());
        slots_.push_back(&c);
    }
}

// Ending the pending operation keeps the engine's count right; otherwise workers would go on
// waking every 50 ms for nothing. With the slot emptied, late events for this context find no
// target.
void ConnectionEngine::forget(ConnectionContext& c) {
    std::lock_guard lock(mutex_);
    if (c.pending_) finishPendingLocked(c);
    closeLocked(c);
    slots_[c.slot_] = nullptr;
    freeSlots_.push_back(c.slot_);
}

// Arms the socket for one event and marks the operation as pending. Returns 0 or an errno value;
// on failure nothing is pending and no callback will follow from here, so the caller must report
// it.
int ConnectionEngine::post(ConnectionContext& c, ContextState state, uint32_t events, int timeoutMs) {
    std::lock_guard lock(mutex_);
    if (stop_.stopping()) return ESHUTDOWN;
    const int fd = c.handle_;
    if (fd < 0 || !c.registered_) return EBADF;
    if (++nextSeq_ == 0) ++nextSeq_;  // sequence 0 is the disarmed registration
    // Slot 3 with sequence 7 gives 0x0000000300000007. Every post gets a new key, which is how an
    // event left over from an earlier operation is recognised.
    const uint64_t key = (uint64_t{c.slot_} << 32) | nextSeq_;
    const ContextState before = c.state_;
    // Set before arming and put back if that fails. An event that fires at once still waits for
    // mutex_ in onReady() and so sees the state, key and deadline complete.
    c.state_ = state;
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = key;
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) != 0) {
        c.state_ = before;
        return errno;
    }
    c.key_ = key;
    c.pending_ = true;
    // The sum may wrap with the 32-bit tick; expire() compares by signed difference for that
    // reason.
    c.deadline_ = tickCount() + static_cast<uint32_t>(timeoutMs);
    if (pending_++ == 0) wakeLocked();  // a worker may sleep without a time-out
    return 0;
}

// Closes the socket now but leaves the pending operation to a worker, which completes it with
// ECANCELED. The caller therefore gets no event from inside this call.
void ConnectionEngine::closeSocket(ConnectionContext& c) {
    std::lock_guard lock(mutex_);
    if (c.pending_) {
        // The key is queued rather than the context: if the operation ends some other way first,
        // or the context goes away, the key simply matches nothing.
        cancelled_.push_back(c.key_);
        wakeLocked();
    }
    closeLocked(c);
}

// ---------------------------------------------------------------- worker

void ConnectionEngine::workerLoop(EngineWorker* w) {
    ++running_;
    epoll_event events[kMaxEvents];
    uint32_t lastScan = tickCount();
    while (!stop_.stopping()) {
        int timeout;
        {
            std::lock_guard lock(mutex_);
            // With nothing pending there is no deadline to watch, so the worker sleeps until an
            // event or a wake token comes.
            timeout = (pending_ > 0 || !cancelled_.empty()) ? kScanMs : -1;
        }
        const int n = epoll_wait(epoll_, events, kMaxEvents, timeout);
        if (n < 0 && errno != EINTR) {
            debugTrace("epoll_wait failed: %d\n", errno);
            break;
        }
        for (int i = 0; i < n && !stop_.stopping(); ++i) {
            if (events[i].data.u64 == kWakeKey) {
                uint64_t token;
                if (::read(wake_, &token, sizeof token) < 0) { /* taken by another worker */
                }
                continue;
            }
            onReady(events[i].data.u64, w);
        }
        if (stop_.stopping()) break;
        takeCancelled(w);
        // Judged by elapsed time and not by epoll_wait() running out, so deadlines are also
        // checked while events keep coming in. Each worker keeps its own scan time.
        if (tickCount() - lastScan >= static_cast<uint32_t>(kScanMs)) {
            lastScan = tickCount();
            expire(w);
        }
    }
    --running_;
    // Set as the last step, because stop() joins the thread as soon as it sees this.
    w->exited.set();
}

// Finds the operation a key stands for, or null if it is over. The slot may be empty or have a new
// owner, and the same context may have posted again under a newer key. Call with mutex_ held; the
// answer holds only that long.
ConnectionContext* ConnectionEngine::pendingLocked(uint64_t key) {
    const uint32_t slot = static_cast<uint32_t>(key >> 32);
    if (slot >= slots_.size()) return nullptr;
    ConnectionContext* c = slots_[slot];
    return (c && c->pending_ && c->key_ == key) ? c : nullptr;
}

// Claims the operation for the caller, who alone goes on to complete it. Call it only while
// pending_ is set, with mutex_ held, or the engine's count drifts.
void ConnectionEngine::finishPendingLocked(ConnectionContext& c) {
    c.pending_ = false;
    --pending_;
}

// Carries out the operation that became ready. The socket call is made under mutex_, so that
// closeSocket() cannot close the descriptor, and the system give its number to another socket,
// halfway through. The sockets are non-blocking, which keeps the lock short.
void ConnectionEngine::onReady(uint64_t key, EngineWorker* w) {
    ConnectionContext* c;
    // Success with 0 bytes is the starting value: it is the outcome of a good connect, and of a
    // receive where the peer has closed.
    Outcome out{true, 0, 0};
    {
        std::lock_guard lock(mutex_);
        c = pendingLocked(key);
        if (!c) return;  // stale: closed, timed out or re-armed meanwhile
        const int fd = c->handle_;
        const ContextState state = c->state_;
        if (fd < 0) {
            // Closed while pending, and this event came before takeCancelled(). The queued key
            // then finds nothing, so the cancellation is reported once.
            out = {false, 0, ECANCELED};
        } else if (state == ContextState::kConnectPending) {
            int err = 0;
            socklen_t len = sizeof err;
            // A non-blocking connect leaves its result in SO_ERROR; being writable alone does not
            // mean it succeeded.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err != 0) {
                out = {false, 0, err};
                // The socket stays for the next connect; the kernel takes a
                // new connect on it only once the failed one is dissolved.
                sockaddr unspec{};
                unspec.sa_family = AF_UNSPEC;
                ::connect(fd, &unspec, sizeof unspec);
            }
        } else {
            const bool receiving = state == ContextState::kReceivePending;
            const ssize_t n = receiving ? ::recv(fd, c->bufferPtr, c->bufferLen, 0)
                                        : ::send(fd, c->bufferPtr, c->bufferLen, MSG_NOSIGNAL);
            if (n >= 0) {
                out.bytes = static_cast<int32_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                epoll_event ev{};
                ev.events = (receiving ? EPOLLIN : EPOLLOUT) | EPOLLONESHOT;
                ev.data.u64 = key;
                // Armed again under the same key and without touching the deadline, so false
                // alarms cannot stretch the time-out.
                if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) == 0) return;  // not ready after all
                out = {false, 0, errno};
            } else {
                out = {false, 0, errno};
            }
        }
        finishPendingLocked(*c);
    }
    ++w->completions;
    // Outside the lock, since the continuation usually calls post(), which takes mutex_.
    complete(*c, out, w);
}

// Finishes operations whose socket was closed under them. They are claimed under the lock and
// completed after it, as the callbacks may call back into the engine.
void ConnectionEngine::takeCancelled(EngineWorker* w) {
    std::vector<ConnectionContext*> done;
    {
        std::lock_guard lock(mutex_);
        for (uint64_t key : cancelled_) {
            if (ConnectionContext* c = pendingLocked(key)) {
                finishPendingLocked(*c);
                done.push_back(c);
            }
        }
        cancelled_.clear();
    }
    for (ConnectionContext* c : done) {
        ++w->completions;
        complete(*c, {false, 0, ECANCELED}, w);
    }
}

// Finishes operations past their deadline. Several workers may scan at the same time; the one that
// clears the pending mark reports the time-out, and the others skip that context.
void ConnectionEngine::expire(EngineWorker* w) {
    std::vector<ConnectionContext*> late;
    {
        std::lock_guard lock(mutex_);
        const uint32_t now = tickCount();
        for (ConnectionContext* c : slots_) {
            // The signed difference survives a wrap of the tick: with now at 0xfffffff0 and a
            // deadline of 0x10 it is -32, so 32 ms are left although now is the larger number.
            if (!c || !c->pending_ || static_cast<int32_t>(now - c->deadline_) < 0) continue;
            finishPendingLocked(*c);
            // A connect under way cannot be taken back: the next connect
            // gets a fresh socket.
            if (c->state_ == ContextState::kConnectPending) {
                closeLocked(*c);
                makeSocketLocked(*c);
            }
            late.push_back(c);
        }
    }
    for (ConnectionContext* c : late) {
        ++w->completions;
        complete(*c, {false, 0, ETIMEDOUT}, w);
    }
}

// Decides what follows an operation. Moved bytes or a finished connect lead to the continuation; a
// closed peer or an error goes to the event callback only, so the callback given to receive(),
// send() or connect() hears of success alone. Must be called without mutex_ held, after the
// operation was claimed or when it could not be posted.
void ConnectionEngine::complete(ConnectionContext& c, Outcome out, EngineWorker* w) {
    const ContextState state = c.state_;
    if (out.ok && out.bytes > 0) {
        c.lastCompletionSize = out.bytes;
        if (state == ContextState::kSendPending) {
            c.bytesSent += out.bytes;
            c.state_ = ContextState::kSent;
        } else if (state == ContextState::kReceivePending) {
            c.bytesReceived += out.bytes;
            c.state_ = ContextState::kReceived;
        }
        if (c.continuation_) c.continuation_(c, w);
        return;
    }
    if (out.ok) {
        if (state == ContextState::kConnectPending) {
            if (c.continuation_) c.continuation_(c, w);
            return;
        }
        // A receive of 0 bytes is the peer's orderly end of the stream. The context is then
        // released below like after a failed transfer.
        fireEvent(c, kEventPeerClosed, w);
    } else {
        c.lastError = out.error;
        if (state == ContextState::kConnectPending) {
            if (int code = connectEvent(out.error)) {
                // The socket stays for the next connect.
                fireEvent(c, code, w);
                // Freed only after the event callback has returned; until then the state is still
                // connect pending and isIdle() answers false.
                c.phase_ = ContextPhase::kFree;
                c.state_ = ContextState::kSocketReady;
                return;
            }
        } else {
            debugTrace("收发连接中断,已完成字节数:%d \n", c.lastCompletionSize);
            fireEvent(c, kEventTransferFailed, w);
        }
    }
    // Closed peers, broken transfers and connect errors without an event code end here.
    c.state_ = ContextState::kReleasing;
    recycle(c);
}

// The callback is copied under the lock and called outside it, so it may use the engine, and
// init() may replace it meanwhile. Once the engine is stopping no event is sent. The worker is
// null when the event comes from recycle().
void ConnectionEngine::fireEvent(ConnectionContext& c, int code, EngineWorker* w) {
    EngineEventCallback callback;
    {
        std::lock_guard lock(mutex_);
        if (stop_.stopping()) return;
        callback = onEvent_;
    }
    if (callback) callback(c, code, w);
}

// ---------------------------------------------------------------- sockets

void ConnectionEngine::closeLocked(ConnectionContext& c) {
    // The exchange takes the descriptor out in one step, so a second close finds -1 and cannot hit
    // a number the system has reused. A pending operation is not touched here; that is up to the
    // caller.
    const int fd = c.handle_.exchange(-1);
    if (fd < 0) return;
    // Removed explicitly: epoll holds on to the open file, not the number, so a duplicate of the
    // descriptor would keep the registration alive after close().
    if (c.registered_) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    c.registered_ = false;
    c.bound_ = false;
}

// Overwrites handle_, so the old socket must be closed first, as each caller does with
// closeLocked(). Both marks are reset because the new socket is neither bound nor in the epoll
// set.
bool ConnectionEngine::makeSocketLocked(ConnectionContext& c) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        debugTrace("setsockopt SO_REUSEADDR failed: %d\n", errno);
    c.handle_ = fd;
    c.registered_ = false;
    c.bound_ = false;
    return true;
}

void ConnectionEngine::wakeLocked() {
    const uint64_t one = 1;
    if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) debugTrace("engine wake failed: %d\n", errno);
}

// ---------------------------------------------------------------- context

ConnectionContext::ConnectionContext(ConnectionEngine& engine) : engine_(engine) {
    // Comes before enroll() and any attach(): without an epoll set no socket could be registered.
    engine_.ensureStarted();
    engine_.enroll(*this);
}

ConnectionContext::~ConnectionContext() { engine_.forget(*this); }

// True means only that the connect is under way. The callback runs on a worker once it succeeds; a
// later failure arrives through the engine's event callback. On false the callback is not run.
bool ConnectionContext::connect(ContextCallback callback, const std::string& host, uint16_t port) {
    if (engine_.stopped()) return false;
    if (handle_ < 0 || state_ == ContextState::kNoSocket) {
        if (!engine_.newSocket(*this)) return false;
    }
    sockaddr_in address;
    // Done before the engine is involved and without its lock, so a slow name lookup holds up this
    // caller but not the workers.
    if (!resolve(host, port, address)) return false;
    peer = address;
    flags_ = kConnectFlags;
    bufferPtr = inlineBuffer;
    bufferLen = kBufferSize;
    callback_ = std::move(callback);
    continuation_ = &runCallback;
    // The kernel binds at connect; binding first would only use up ports.
    if (!engine_.attach(*this, false)) {
        phase_ = ContextPhase::kFree;
        state_ = ContextState::kSocketReady;
        return false;
    }
    phase_ = ContextPhase::kInUse;
    state_ = ContextState::kConnectPending;
    int err = 0;
    // EINPROGRESS is the normal answer. A connect that succeeds at once takes the same path,
    // because the socket is then writable and the event fires right after post().
    if (::connect(handle_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS)
        err = errno;
    // A handshake that ended between connect() and this call is not missed: arming checks the
    // present readiness as well.
    if (err == 0) err = engine_.post(*this, ContextState::kConnectPending, EPOLLOUT, engine_.connectTimeoutMs_);
    if (err == 0) return true;
    lastError = err;
    // After these errors the socket is kept for the next attempt.
    if (err == sockerr::kConnectionRefused || err == sockerr::kTimedOut || err == sockerr::kNetworkUnreachable) {
        debugTrace("连接被拒绝或者超时\n");
    } else {
        debugTrace("%d connect('%s',%d) 失败 = %d  ", handle_.load(), host.c_str(), port, err);
        // State of the socket unknown: start the next connect afresh.
        engine_.newSocket(*this);
    }
    phase_ = ContextPhase::kFree;
    state_ = ContextState::kSocketReady;
    return false;
}

// With a size, the callback runs after exactly that many bytes; with neither buffer nor size,
// after the first piece that arrives, up to kBufferSize. A size for the inline buffer is cut to
// what it holds. A buffer of the caller's is used in place and must live until the operation ends.
bool ConnectionContext::receive(ContextCallback callback, char* buffer, int32_t n) {
    if (n < 0 || (buffer && n == 0)) return false;
    if (buffer) {
        bufferPtr = buffer;
        bufferLen = n;
    } else {
        n = std::min(n, kBufferSize);
        std::memset(inlineBuffer, 0, sizeof inlineBuffer);
        bufferPtr = inlineBuffer;
        bufferLen = n ? n : kBufferSize;
    }
    bytesReceived = 0;
    receiveCompletions = 0;
    bytesToReceive = n;
    callback_ = std::move(callback);
    continuation_ = &receiveContinuation;
    return engine_.post(*this, ContextState::kReceivePending, EPOLLIN, engine_.transferTimeoutMs_) == 0;
}

// The callback runs once all n bytes are handed to the kernel. Null data sends what the caller has
// put into inlineBuffer, hence the size check. Other data is not copied and must stay valid until
// then.
bool ConnectionContext::send(ContextCallback callback, const char* data, int32_t n) {
    if (n <= 0 || (!data && n > kBufferSize)) return false;
    // The buffer descriptor serves both directions; a send only reads it.
    bufferPtr = data ? const_cast<char*>(data) : inlineBuffer;
    bufferLen = n;
    bytesSent = 0;
    sendCompletions = 0;
    bytesToSend = n;
    callback_ = std::move(callback);
    continuation_ = &sendContinuation;
    if (const int err = engine_.post(*this, ContextState::kSendPending, EPOLLOUT, engine_.transferTimeoutMs_)) {
        debugTrace("%d 发送失败 = %d  ", handle_.load(), err);
        return false;
    }
    return true;
}

// Ends the conversation from the caller's side, on the caller's thread, including the recycled
// event. False means the flags do not allow closing and nothing was changed.
bool ConnectionContext::release() {
    if (!(flags_ & kFlagCloseOnRecycle)) return false;
    state_ = ContextState::kReleasing;
    engine_.recycle(*this);
    return true;
}

// Whether a new connect may be started on this context. Having no socket counts as idle; otherwise
// the state must allow it and the socket must have no peer.
bool ConnectionContext::isIdle(bool /*strict*/) const {
    const ContextState s = state_;
    if (s == ContextState::kNoSocket) return true;
    if (phase_ != ContextPhase::kFree && s != ContextState::kSocketReady) return false;
    const int fd = handle_;
    sockaddr_in address{};
    socklen_t len = sizeof address;
    // getpeername() fails on a socket that is not connected, so a failure here means idle.
    return fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0;
}

void ConnectionContext::closeSocket() { engine_.closeSocket(*this); }

void ConnectionContext::runCallback(ConnectionContext& c, EngineWorker* w) {
    // Taken out first: the callback usually starts the next operation,
    // which stores a new callback in its place.
    ContextCallback callback = std::move(c.callback_);
    // Cleared by hand, because a move need not leave the source empty.
    c.callback_ = nullptr;
    // After a stop the callback is dropped unrun.
    if (!callback || c.engine_.stopped()) return;
    try {
        callback(c, w);
    } catch (const std::exception& e) {
        // The failed step ends its own operation only; escaping, it would
        // end the worker thread and with it the process.
        debugTrace("engine callback failed: %s\n", e.what());
    }
}

void ConnectionContext::receiveContinuation(ConnectionContext& c, EngineWorker* w) {
    ++c.receiveCompletions;
    // For 100 bytes of which 60 arrive first, the pointer moves on by 60 and 40 are asked for.
    // bytesToReceive 0 skips this, so any first piece is enough.
    if (c.bytesToReceive != 0 && c.bytesReceived < c.bytesToReceive) {
        c.bufferPtr += c.lastCompletionSize;
        c.bufferLen = c.bytesToReceive - c.bytesReceived;
        // Every piece is posted anew and gets a full time-out, so the limit applies to a silence,
        // not to the whole transfer. A failed post is completed here as an error, since no worker
        // will ever see it.
        if (const int err = c.engine_.post(c, ContextState::kReceivePending, EPOLLIN, c.engine_.transferTimeoutMs_))
            c.engine_.complete(c, {false, 0, err}, w);
        return;
    }
    runCallback(c, w);
}

void ConnectionContext::sendContinuation(ConnectionContext& c, EngineWorker* w) {
    ++c.sendCompletions;
    // The kernel may take less than offered: of 10000 bytes with 4000 accepted, the remaining 6000
    // are posted from the moved pointer, and the callback waits for the last of them.
    if (c.bytesToSend != 0 && c.bytesSent < c.bytesToSend) {
        c.bufferPtr += c.lastCompletionSize;
        c.bufferLen = c.bytesToSend - c.bytesSent;
        if (const int err = c.engine_.post(c, ContextState::kSendPending, EPOLLOUT, c.engine_.transferTimeoutMs_))
            c.engine_.complete(c, {false, 0, err}, w);
        return;
    }
    runCallback(c, w);
}

}  // namespace velumo
