#pragma once
// The one TCP listener of an instance. Each accepted connection gets its own
// thread, which reads the first bytes and hands the connection to the first
// registered service that claims them.
#include "net/IServerHandle.h"
#include "net/YSocket.h"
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
class YServerListen : public IServerHandle<Sock> {
public:
    using Record = YConnRecord<Sock>;
    // A room that probes a new host at once overflowed 128 and waited out
    // SYN retransmissions; the kernel caps this at net.core.somaxconn.
    static constexpr int kBacklog = SOMAXCONN;
    static constexpr int kFirstBytesWait = 2;  // seconds
    static constexpr int kBusyWaitMs = 100;    // per busy connection at destruction

    YServerListen() = default;
    // Stops, then waits for the connection threads. Run must have returned.
    ~YServerListen() override;
    YServerListen(const YServerListen&) = delete;
    YServerListen& operator=(const YServerListen&) = delete;

    // The listener is asked first but never takes a connection itself.
    bool SetOwner(YServerListen*) override { return false; }
    bool Accepts(const char*, int) override { return false; }
    void Handle(Record&) override {}

    // Before Run: services are asked in registration order.
    bool Register(IServerHandle<Sock>* service);

    void SetPort(uint16_t port) { m_port = port; }
    // What one peer address may hold at once (none by default).
    void SetPeerBounds(PeerBounds bounds) { m_peers.setBounds(bounds); }
    // Served and waiting connections of the peer at `address` (network
    // byte order) now.
    std::pair<int, int> PeerHolds(uint32_t address) const { return m_peers.held(address); }
    uint16_t Port() const { return m_port; }
    // Creates, binds and opens the listening socket (Run does it when not yet
    // done). False on failure; FailureText/LastError then tell why.
    bool Listen();
    // The listen loop on the calling thread, until Stop. Connections that
    // cannot be served (no thread, no descriptor) are refused and the loop
    // goes on. False when the listening socket could not be set up or broke
    // down (FailureText/LastError then tell why).
    bool Run();
    // From any thread: ends the loop and wakes every wait on the stop signal.
    void Stop();
    // Listen thread only: a free record (closed socket), or none when stopping.
    Record* FreeRecord();

    bool IsRunning() const { return m_running.load(); }
    bool IsStopping() const { return m_stop.stopping(); }
    // What the services' loops and waits obey.
    const StopSignal& StopRequest() const { return m_stop; }
    // The port actually bound (useful with port 0); 0 before Listen.
    uint16_t BoundPort() const { return m_boundPort.load(); }
    const std::string& FailureText() const { return m_failureText; }
    int LastError() const { return m_lastError; }
    void SetMessageBox(MessageBoxHook hook) { m_messageBox = std::move(hook); }
    // The thread id of every record in key order (0 = free).
    std::vector<uint32_t> PoolThreadIds() const;

protected:
    // Starts the thread that serves `record`; throws std::system_error when
    // no thread can be had.
    virtual WorkerThread StartConnectionThread(Record* record) {
        return WorkerThread([this, record] { Serve(record); });
    }

private:
    struct Slot {
        std::unique_ptr<Record> record;
        WorkerThread thread;
    };

    Record& AddRecord();
    // Out of descriptors: refuses the connection waiting to be accepted.
    void RefuseForWantOfDescriptors();
    // Serves `record`, then every connection of the same peer that waited
    // for the slot.
    void Serve(Record* record);
    void ServeOne(Record& record);
    void Dispatch(Record& record);
    void CloseListen();

    StopSignal m_stop;
    std::vector<Slot> m_pool;  // grows only; changed under m_poolLock
    size_t m_cursor = 0;
    mutable std::mutex m_poolLock;
    uint16_t m_port = 0;
    std::atomic<bool> m_running{false};
    YSocket m_listen;
    std::vector<IServerHandle<Sock>*> m_services;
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
YServerListen<Sock>::~YServerListen() {
    Stop();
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
bool YServerListen<Sock>::Register(IServerHandle<Sock>* service) {
    if (!service || !service->SetOwner(this)) {
        return false;
    }
    m_services.push_back(service);
    return true;
}

template <class Sock>
bool YServerListen<Sock>::Listen() {
    m_failureText.clear();
    m_lastError = 0;
    try {
        if (m_listen.Create() && m_listen.Bind(m_port) && m_listen.Listen(kBacklog)) {
            m_boundPort = m_listen.LocalPort();
            {
                std::lock_guard<std::mutex> lock(m_listenLock);
                m_listenHandle = m_listen.Handle();
            }
            m_listening = true;
            return true;
        }
        m_lastError = m_listen.LastError();
    } catch (const YSocketError& e) {
        m_failureText = e.what();
        m_lastError = e.code();
    }
    m_listen.Close();
    return false;
}

template <class Sock>
bool YServerListen<Sock>::Run() {
    if (!m_listening && !Listen()) {
        return false;
    }
    m_running = true;
    while (!IsStopping()) {
        Record* record = FreeRecord();
        if (!record || IsStopping()) {
            break;
        }
        bool accepted = false;
        int acceptError = 0;
        try {
            accepted = m_listen.Accept(record->socket);
        } catch (const YSocketError& e) {
            acceptError = e.code();
            if (!IsStopping() && listen_detail::listeningBroken(acceptError)) {
                m_failureText = e.what();
                m_lastError = acceptError;
                CloseListen();
                return false;
            }
        }
        if (!accepted) {
            if (isOutOfDescriptors(acceptError) && !IsStopping()) {
                RefuseForWantOfDescriptors();
            } else {
                m_stop.wait(10);
            }
            continue;
        }
        m_outOfDescriptors = false;
        if (IsStopping()) {
            record->socket.Close();
            break;
        }
        if (!record->owner) {
            record->owner = this;
        }
        // Marked busy before the thread exists, so that a thread that ends at
        // once cannot have its "free" overwritten. A waiting record stays
        // busy too: a thread of its peer takes it.
        record->threadId = listen_detail::nextThreadId();
        const uint32_t peer = record->socket.PeerAddress().sin_addr.s_addr;
        const auto turn = m_peers.arrive(peer, record);
        if (turn != PeerSlots<Record>::Turn::kServe) {
            if (turn == PeerSlots<Record>::Turn::kRefuse) {
                record->socket.Close();
                record->threadId = 0;
            }
            continue;
        }
        try {
            m_pool[static_cast<size_t>(record->key)].thread = StartConnectionThread(record);
        } catch (const std::system_error&) {
            // Only this connection (and those of its peer waiting for it) is
            // lost; the ones being served go on, and so does the loop once
            // threads are to be had again.
            for (Record* waiting : m_peers.giveUp(peer)) {
                waiting->socket.Close();
                waiting->threadId = 0;
            }
            record->socket.Close();
            record->threadId = 0;
            if (m_threadNotice.due()) {
                m_messageBox(listen_detail::kThreadFailText, listen_detail::kThreadFailTitle);
            }
        }
    }
    CloseListen();
    return true;
}

template <class Sock>
void YServerListen<Sock>::Stop() {
    m_stop.stop();
    std::lock_guard<std::mutex> lock(m_listenLock);
    if (m_listenHandle >= 0) {
        listen_detail::wakeListening(m_listenHandle);
    }
}

template <class Sock>
void YServerListen<Sock>::CloseListen() {
    {
        std::lock_guard<std::mutex> lock(m_listenLock);
        m_listenHandle = -1;
    }
    m_listen.Close();
    m_listening = false;
}

template <class Sock>
void YServerListen<Sock>::RefuseForWantOfDescriptors() {
    if (!m_outOfDescriptors) {
        m_outOfDescriptors = true;
        if (m_descriptorNotice.due()) {
            m_messageBox(listen_detail::kNoDescriptorsText, listen_detail::kThreadFailTitle);
        }
    }
    // The spare descriptor makes room for the one accept that takes the
    // waiting connection off the queue; without it the loop could only spin
    // on the same failure.
    const bool refused = m_spare.release() && listen_detail::refusePending(m_listen.Handle());
    if (!m_spare.take() || !refused) {
        m_stop.wait(100);
    }
}

template <class Sock>
YConnRecord<Sock>& YServerListen<Sock>::AddRecord() {
    std::lock_guard<std::mutex> lock(m_poolLock);
    const int key = static_cast<int>(m_pool.size());
    m_pool.push_back(Slot{std::make_unique<Record>(key), WorkerThread()});
    return *m_pool.back().record;
}

template <class Sock>
YConnRecord<Sock>* YServerListen<Sock>::FreeRecord() {
    if (IsStopping()) {
        return nullptr;
    }
    if (m_pool.empty()) {
        AddRecord();
    }
    const size_t n = m_pool.size();
    for (size_t i = 0; i < n; ++i) {
        Slot& slot = m_pool[m_cursor];
        m_cursor = (m_cursor + 1) % n;
        if (slot.record->threadId.load() == 0) {
            if (slot.thread.joinable()) {
                slot.thread.join();  // it has just finished
            }
            slot.record->socket.Close();
            return slot.record.get();
        }
    }
    Record& record = AddRecord();
    m_cursor = static_cast<size_t>(record.key);
    return &record;
}

template <class Sock>
std::vector<uint32_t> YServerListen<Sock>::PoolThreadIds() const {
    std::lock_guard<std::mutex> lock(m_poolLock);
    std::vector<uint32_t> ids;
    ids.reserve(m_pool.size());
    for (const Slot& slot : m_pool) {
        ids.push_back(slot.record->threadId.load());
    }
    return ids;
}

template <class Sock>
void YServerListen<Sock>::Serve(Record* record) {
    const uint32_t peer = record->socket.PeerAddress().sin_addr.s_addr;
    ServeOne(*record);
    // The records that waited are free once served; this thread's own
    // record only at the end, when nothing more runs on the thread.
    for (Record* next = m_peers.next(peer); next; next = m_peers.next(peer)) {
        if (IsStopping()) {
            next->socket.Close();
        } else {
            ServeOne(*next);
        }
        next->threadId = 0;
    }
    record->threadId = 0;
}

template <class Sock>
void YServerListen<Sock>::ServeOne(Record& r) {
    Record* record = &r;
    try {
        std::memset(record->buffer, 0, sizeof record->buffer);
        record->count = 0;
        record->consumed = 0;
        record->count = record->socket.ReadAvailable(record->buffer, kFirstBytesMax, kFirstBytesWait);
        if (record->count > 0) {
            Dispatch(*record);
        }
    } catch (const YSocketError&) {
        // The peer went before its first bytes: that ends only this connection.
    } catch (const std::exception&) {
        // The services catch their own failures; anything still escaping
        // them would end the whole process from this thread, not one
        // connection.
    }
    record->socket.Close();
}

template <class Sock>
void YServerListen<Sock>::Dispatch(Record& record) {
    if (this->Accepts(record.buffer, record.count)) {
        this->Handle(record);
        return;
    }
    for (IServerHandle<Sock>* service : m_services) {
        if (service->Accepts(record.buffer, record.count)) {
            service->Handle(record);
            return;
        }
    }
}

}  // namespace velumo
