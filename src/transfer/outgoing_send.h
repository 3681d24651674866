#pragma once
// The sending side: one send per path given to a peer, a file
// (OutgoingFile) or a folder (OutgoingFolder). What both have is here: the
// peer, the connection that leads, the thread that runs the send and the
// record that only the send writes and that others read as its report.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "platform/event.h"
#include "transfer/records.h"
#include "transfer/sending_socket.h"
#include "transfer/transfer_record.h"

namespace velumo {

// The path as the sender takes it: a "file:" URL prefix removed and repeated
// '/' collapsed.
std::string normalizeSendPath(std::string_view path);

// Seconds since 1970, the clock of a send's start and end.
std::int64_t sendClock();
// Seconds a transfer has taken, never less than 1.
std::int64_t elapsedSince(std::int64_t start, std::int64_t t, std::int64_t less = 0);

class OutgoingSend {
public:
    // The configured control time-out (longesttime) when none is given.
    static constexpr int kDefaultControlTimeout = 10;

    virtual ~OutgoingSend();
    OutgoingSend(const OutgoingSend&) = delete;
    OutgoingSend& operator=(const OutgoingSend&) = delete;

    // Pipelining of later commands (on by default, see SendingSocket); off,
    // every step waits for its answer. Reaches a folder's files.
    void setPipelining(bool on) { socket_.setPipelining(on); }

    // Sends the path in the send's thread. False when it could not start;
    // the report says why. A send may be started again once it has ended.
    bool start();
    // Waits up to `ms` (-1: no limit) for the started send to end; true when
    // it has (also when it never started).
    bool waitEnded(std::int64_t ms) { return ended_.wait(ms); }
    // The send stops at its next step and says so.
    void cancel() { stop_.cancel(); }
    // Ends the send at once and silently, as destroying it does; blocked
    // socket calls are woken. Safe from any thread.
    void abort();
    void joinThread();

    TransferReport report() const { return task_->report(); }
    // The send's own record, for the tests that look at its fields.
    const TransferRecord& task() const { return *task_; }
    std::int32_t learnedVersion() const { return learnedVersion_.load(); }
    static std::int32_t liveClients();

protected:
    OutgoingSend();
    // A derived send's destructor calls it: its thread runs the derived part.
    void stopAndJoin();
    // The path is of the kind this send sends.
    virtual bool sends(const struct stat& st) const = 0;
    // Fills the record for this path, before the thread starts.
    virtual void prepare() = 0;
    virtual void run() = 0;
    // Wakes what waits in the derived send's own connections.
    virtual void interruptConnections() {}
    // The send has ended: its waiters wake.
    virtual void markEnded() { ended_.set(); }

    void setPath(std::string_view path) { path_ = normalizeSendPath(path); }
    void setPeer(std::string address, std::string name, int port);
    // The record as a fresh send of path_ begins it.
    void prepareTask();
    bool failStart(const char* text);
    // Connects the leading connection, unless `connected` (it stands already).
    void connectToPeer(bool connected = false);
    void endOfThread();
    // Sends the first command and its record; raises `failureText` when
    // the peer does not echo.
    void beginHandshake(const char* failureText);
    // Writes what was collected and reads the handshake reply; raises
    // `failureText` when the peer does not accept it.
    void finishHandshake(const char* failureText);
    void addChild(OutgoingSend* child);
    void removeChild(OutgoingSend* child);
    bool aborted() const { return stop_.aborted(); }

    // Runs `release` when the scope ends, however it ends (a child is taken
    // from the list before it is freed, so abort never reaches a freed one).
    class ScopeExit {
    public:
        explicit ScopeExit(std::function<void()> release) : release_(std::move(release)) {}
        ~ScopeExit() { release_(); }
        ScopeExit(const ScopeExit&) = delete;
        ScopeExit& operator=(const ScopeExit&) = delete;

    private:
        std::function<void()> release_;
    };

    std::unique_ptr<TransferRecord> task_;
    std::atomic<std::int32_t> learnedVersion_{0};
    std::atomic<std::int32_t> ownVersion_{kProtocolVersion};
    std::atomic<std::int32_t> fileTaskId_{-1};    // the receiver's task of this file
    std::atomic<std::int32_t> folderTaskId_{-1};  // the receiver's task of the folder
    std::atomic<TransferMode> mode_{TransferMode::kNone};
    SendStop stop_;
    int port_ = 0;
    int controlTimeout_ = kDefaultControlTimeout;
    std::string path_;
    std::string peerAddress_;
    std::string peerName_;
    SendingSocket socket_;
    WorkerThread thread_;
    Event ended_{true};

private:
    // Sends this one runs (a file's data connection, a folder's files), so
    // that abort reaches them.
    std::mutex childMutex_;
    std::vector<OutgoingSend*> children_;
};

// A folder's send for a folder, a file's for anything else (whose start then
// says why it cannot be sent).
std::unique_ptr<OutgoingSend> makeOutgoing(std::string_view path, std::string peerAddress, std::string peerName,
                                           int port, int controlTimeout = OutgoingSend::kDefaultControlTimeout);

}  // namespace velumo
