#pragma once
// The one TCP listener of an instance. Each accepted connection gets its own
// thread, which reads the first bytes and hands the connection to the first
// registered service that claims them.
#include "net/connection_service.h"
#include "net/tcp_socket.h"
#include "net/peer_slots.h"
#include "platform/descriptor_limit.h"
#include "platform/stop_signal.h"
#include "platform/worker_thread.h"

#include <sys/socket.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velumo {

// Shows a message box for the listener (text, title). The front end sets it;
// by default the text goes to standard error.
using MessageBoxHook = std::function<void(const std::string& text, const std::string& title)>;

namespace listen_detail {
extern const char* const kThreadFailText;
extern const char* const kThreadFailTitle;
extern const char* const kNoDescriptorsText;
void defaultMessageBox(const std::string& text, const std::string& title);
// Seconds between two showings of the same listener message.
inline constexpr int kNoticeSeconds = 60;
// Lets a message through at most once per kNoticeSeconds.
class NoticeGate {
public:
    bool due();

private:
    std::chrono::steady_clock::time_point last_{};
    bool shown_ = false;
};
// Whether an accept failure means the listening socket itself is gone.
bool listeningBroken(int error);
// Takes one waiting connection off the queue of `handle`, if any, and
// closes it; false when none could be taken.
bool refusePending(int handle);
// A fresh non-zero id for a connection thread.
uint32_t nextThreadId();
// Ends a blocked accept on `handle` from another thread.
void wakeListening(int handle);
// Waits up to `ms` for `threadId` to become 0; true when it did.
bool waitUntilFree(const std::atomic<uint32_t>& threadId, int ms);
}  // namespace listen_detail

template <class Sock>
class TcpListener : public ConnectionService<Sock> {
public:
    using Record = PooledConnection<Sock>;
    // A room that probes a new host at once overflowed 128 and waited out
    // SYN retransmissions; the kernel caps this at net.core.somaxconn.
    static constexpr int kBacklog = SOMAXCONN;
    static constexpr int kFirstBytesWait = 2;  // seconds
    static constexpr int kBusyWaitMs = 100;    // per busy connection at destruction

    TcpListener() = default;
    // Stops, then waits for the connection threads. Run must have returned.
    ~TcpListener() override;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // The listener is asked first but never takes a connection itself.
    bool setOwner(TcpListener*) override { return false; }
    bool accepts(const char*, int) override { return false; }
    void handle(Record&) override {}

    // Before Run: services are asked in registration order.
    bool registerService(ConnectionService<Sock>* service);

    void setPort(uint16_t port) { m_port = port; }
    // What one peer address may hold at once (none by default).
    void setPeerBounds(PeerBounds bounds) { m_peers.setBounds(bounds); }
    // Served and waiting connections of the peer at `address` (network
    // byte order) now.
    std::pair<int, int> peerHolds(uint32_t address) const { return m_peers.held(address); }
    uint16_t port() const { return m_port; }
    // Creates, binds and opens the listening socket (Run does it when not yet
    // done). False on failure; FailureText/LastError then tell why.
    bool listen();
    // The listen loop on the calling thread, until Stop. Connections that
    // cannot be served (no thread, no descriptor) are refused and the loop
    // goes on. False when the listening socket could not be set up or broke
    // down (FailureText/LastError then tell why).
    bool run();
    // From any thread: ends the loop and wakes every wait on the stop signal.
    void stop();
    // Listen thread only: a free record (closed socket), or none when stopping.
    Record* freeRecord();

    bool isRunning() const { return m_running.load(); }
    bool isStopping() const { return m_stop.stopping(); }
    // What the services' loops and waits obey.
    const StopSignal& stopRequest() const { return m_stop; }
    // The port actually bound (useful with port 0); 0 before Listen.
    uint16_t boundPort() const { return m_boundPort.load(); }
    const std::string& failureText() const { return m_failureText; }
    int lastError() const { return m_lastError; }
    void setMessageBox(MessageBoxHook hook) { m_messageBox = std::move(hook); }
    // The thread id of every record in key order (0 = free).
    std::vector<uint32_t> poolThreadIds() const;

protected:
    // Starts the thread that serves `record`; throws std::system_error when
    // no thread can be had.
    virtual WorkerThread startConnectionThread(Record* record) {
        return WorkerThread([this, record] { serve(record); });
    }

private:
    struct Slot {
        std::unique_ptr<Record> record;
        WorkerThread thread;
    };

    Record& addRecord();
    // Out of descriptors: refuses the connection waiting to be accepted.
    void refuseForWantOfDescriptors();
    // Serves `record`, then every connection of the same peer that waited
    // for the slot.
    void serve(Record* record);
    void serveOne(Record& record);
    void dispatch(Record& record);
    void closeListen();

    StopSignal m_stop;
    std::vector<Slot> m_pool;  // grows only; changed under m_poolLock
    size_t m_cursor = 0;
    mutable std::mutex m_poolLock;
    uint16_t m_port = 0;
    std::atomic<bool> m_running{false};
    TcpSocket m_listen;
    std::vector<ConnectionService<Sock>*> m_services;
    PeerSlots<Record> m_peers;

    bool m_listening = false;
    // The listening handle as Stop may see it; cleared before it is closed.
    std::mutex m_listenLock;
    int m_listenHandle = -1;
    std::atomic<uint16_t> m_boundPort{0};
    std::string m_failureText;
    int m_lastError = 0;
    MessageBoxHook m_messageBox = listen_detail::defaultMessageBox;
    SpareDescriptor m_spare;
    bool m_outOfDescriptors = false;  // since the last connection taken
    listen_detail::NoticeGate m_threadNotice;
    listen_detail::NoticeGate m_descriptorNotice;
};

template <class Sock>
TcpListener<Sock>::~TcpListener() {
    stop();
    for (Slot& slot : m_pool) {
        if (!slot.thread.joinable()) {
            continue;
        }
        // A thread still busy after the bound uses its record and this
        // listener; freeing them under it would crash, so it is waited for.
        listen_detail::waitUntilFree(slot.record->threadId, kBusyWaitMs);
        slot.thread.join();
    }
}

template <class Sock>
bool TcpListener<Sock>::registerService(ConnectionService<Sock>* service) {
    if (!service || !service->setOwner(this)) {
        return false;
    }
    m_services.push_back(service);
    return true;
}

template <class Sock>
bool TcpListener<Sock>::listen() {
    m_failureText.clear();
    m_lastError = 0;
    try {
        if (m_listen.create() && m_listen.bind(m_port) && m_listen.listen(kBacklog)) {
            m_boundPort = m_listen.localPort();
            {
                std::lock_guard<std::mutex> lock(m_listenLock);
                m_listenHandle = m_listen.handle();
            }
            m_listening = true;
            return true;
        }
        m_lastError = m_listen.lastError();
    } catch (const SocketError& e) {
        m_failureText = e.what();
        m_lastError = e.code();
    }
    m_listen.close();
    return false;
}

template <class Sock>
bool TcpListener<Sock>::run() {
    if (!m_listening && !listen()) {
        return false;
    }
    m_running = true;
    while (!isStopping()) {
        Record* record = freeRecord();
        if (!record || isStopping()) {
            break;
        }
        bool accepted = false;
        int acceptError = 0;
        try {
            accepted = m_listen.accept(record->socket);
        } catch (const SocketError& e) {
            acceptError = e.code();
            if (!isStopping() && listen_detail::listeningBroken(acceptError)) {
                m_failureText = e.what();
                m_lastError = acceptError;
                closeListen();
                return false;
            }
        }
        if (!accepted) {
            if (isOutOfDescriptors(acceptError) && !isStopping()) {
                refuseForWantOfDescriptors();
            } else {
                m_stop.wait(10);
            }
            continue;
        }
        m_outOfDescriptors = false;
        if (isStopping()) {
            record->socket.close();
            break;
        }
        if (!record->owner) {
            record->owner = this;
        }
        // Marked busy before the thread exists, so that a thread that ends at
        // once cannot have its "free" overwritten. A waiting record stays
        // busy too: a thread of its peer takes it.
        record->threadId = listen_detail::nextThreadId();
        const uint32_t peer = record->socket.peerAddress().sin_addr.s_addr;
        const auto turn = m_peers.arrive(peer, record);
        if (turn != PeerSlots<Record>::Turn::kServe) {
            if (turn == PeerSlots<Record>::Turn::kRefuse) {
                record->socket.close();
                record->threadId = 0;
            }
            continue;
        }
        try {
            m_pool[static_cast<size_t>(record->key)].thread = startConnectionThread(record);
        } catch (const std::system_error&) {
            // Only this connection (and those of its peer waiting for it) is
            // lost; the ones being served go on, and so does the loop once
            // threads are to be had again.
            for (Record* waiting : m_peers.giveUp(peer)) {
                waiting->socket.close();
                waiting->threadId = 0;
            }
            record->socket.close();
            record->threadId = 0;
            if (m_threadNotice.due()) {
                m_messageBox(listen_detail::kThreadFailText, listen_detail::kThreadFailTitle);
            }
        }
    }
    closeListen();
    return true;
}

template <class Sock>
void TcpListener<Sock>::stop() {
    m_stop.stop();
    std::lock_guard<std::mutex> lock(m_listenLock);
    if (m_listenHandle >= 0) {
        listen_detail::wakeListening(m_listenHandle);
    }
}

template <class Sock>
void TcpListener<Sock>::closeListen() {
    {
        std::lock_guard<std::mutex> lock(m_listenLock);
        m_listenHandle = -1;
    }
    m_listen.close();
    m_listening = false;
}

template <class Sock>
void TcpListener<Sock>::refuseForWantOfDescriptors() {
    if (!m_outOfDescriptors) {
        m_outOfDescriptors = true;
        if (m_descriptorNotice.due()) {
            m_messageBox(listen_detail::kNoDescriptorsText, listen_detail::kThreadFailTitle);
        }
    }
    // The spare descriptor makes room for the one accept that takes the
    // waiting connection off the queue; without it the loop could only spin
    // on the same failure.
    const bool refused = m_spare.release() && listen_detail::refusePending(m_listen.handle());
    if (!m_spare.take() || !refused) {
        m_stop.wait(100);
    }
}

template <class Sock>
PooledConnection<Sock>& TcpListener<Sock>::addRecord() {
    std::lock_guard<std::mutex> lock(m_poolLock);
    const int key = static_cast<int>(m_pool.size());
    m_pool.push_back(Slot{std::make_unique<Record>(key), WorkerThread()});
    return *m_pool.back().record;
}

template <class Sock>
PooledConnection<Sock>* TcpListener<Sock>::freeRecord() {
    if (isStopping()) {
        return nullptr;
    }
    if (m_pool.empty()) {
        addRecord();
    }
    const size_t n = m_pool.size();
    for (size_t i = 0; i < n; ++i) {
        Slot& slot = m_pool[m_cursor];
        m_cursor = (m_cursor + 1) % n;
        if (slot.record->threadId.load() == 0) {
            if (slot.thread.joinable()) {
                slot.thread.join();  // it has just finished
            }
            slot.record->socket.close();
            return slot.record.get();
        }
    }
    Record& record = addRecord();
    m_cursor = static_cast<size_t>(record.key);
    return &record;
}

template <class Sock>
std::vector<uint32_t> TcpListener<Sock>::poolThreadIds() const {
    std::lock_guard<std::mutex> lock(m_poolLock);
    std::vector<uint32_t> ids;
    ids.reserve(m_pool.size());
    for (const Slot& slot : m_pool) {
        ids.push_back(slot.record->threadId.load());
    }
    return ids;
}

template <class Sock>
void TcpListener<Sock>::serve(Record* record) {
    const uint32_t peer = record->socket.peerAddress().sin_addr.s_addr;
    serveOne(*record);
    // The records that waited are free once served; this thread's own
    // record only at the end, when nothing more runs on the thread.
    for (Record* next = m_peers.next(peer); next; next = m_peers.next(peer)) {
        if (isStopping()) {
            next->socket.close();
        } else {
            serveOne(*next);
        }
        next->threadId = 0;
    }
    record->threadId = 0;
}

template <class Sock>
void TcpListener<Sock>::serveOne(Record& r) {
    Record* record = &r;
    try {
        std::memset(record->buffer, 0, sizeof record->buffer);
        record->count = 0;
        record->consumed = 0;
        record->count = record->socket.readAvailable(record->buffer, kFirstBytesMax, kFirstBytesWait);
        if (record->count > 0) {
            dispatch(*record);
        }
    } catch (const SocketError&) {
        // The peer went before its first bytes: that ends only this connection.
    } catch (const std::exception&) {
        // The services catch their own failures; anything still escaping
        // them would end the whole process from this thread, not one
        // connection.
    }
    record->socket.close();
}

template <class Sock>
void TcpListener<Sock>::dispatch(Record& record) {
    if (this->accepts(record.buffer, record.count)) {
        this->handle(record);
        return;
    }
    for (ConnectionService<Sock>* service : m_services) {
        if (service->accepts(record.buffer, record.count)) {
            service->handle(record);
            return;
        }
    }
}

}  // namespace velumo
