#pragma once
// The record of one transfer, outgoing or incoming, file or folder. The
// transfer threads write it while they run and the transfer log polls it,
// with no messages in between.
//
// Sharing: every scalar is a Shared<T> (an atomic; stores release, loads
// acquire). Texts and the protocol records are Guarded<T>: each carries its
// own small mutex and is read and written as a whole copy. A thread that
// fills in a text and then raises a flag or counter (the message before the
// error level, the stored-as path before the phase bit) therefore publishes
// the text first: a reader that sees the flag sees the text. One lock per
// field rather than per record keeps every access self-contained, so copying
// a text from one record to another never holds two locks.
//
// Records are cleared and copied by assignment, one field at a time; no lock
// covers the whole record.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/worker_thread.h"
#include "transfer/failure_reason.h"
#include "transfer/protocol.h"
#include "transfer/records.h"
#include "transfer/transfer_observer.h"

namespace velumo {

class TcpSocket;

// A scalar shared between threads. Copying copies the value.
template <class T>
class Shared {
public:
    Shared(T v = T{}) noexcept : v_(v) {}
    Shared(const Shared& o) noexcept : v_(o.load()) {}
    Shared& operator=(const Shared& o) noexcept {
        store(o.load());
        return *this;
    }

    T load() const noexcept { return v_.load(std::memory_order_acquire); }
    void store(T v) noexcept { v_.store(v, std::memory_order_release); }
    T exchange(T v) noexcept { return v_.exchange(v, std::memory_order_acq_rel); }
    T fetchAdd(T d) noexcept
        requires std::is_integral_v<T> {
        return v_.fetch_add(d, std::memory_order_acq_rel);
    }
    T fetchOr(T bits) noexcept
        requires std::is_integral_v<T> {
        return v_.fetch_or(bits, std::memory_order_acq_rel);
    }
    // For flag enums that define |.
    T fetchOr(T bits) noexcept
        requires std::is_enum_v<T> {
        T old = v_.load(std::memory_order_relaxed);
        while (!v_.compare_exchange_weak(old, old | bits, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        }
        return old;
    }

private:
    std::atomic<T> v_;
};

// A compound value shared between threads, behind its own mutex.
template <class T>
class Guarded {
public:
    Guarded() = default;
    Guarded(const Guarded& o) : value_(o.get()) {}
    Guarded& operator=(const Guarded& o) {
        if (this != &o)
            set(o.get());
        return *this;
    }

    T get() const {
        std::lock_guard g(mutex_);
        return value_;
    }
    void set(T v) {
        std::lock_guard g(mutex_);
        value_ = std::move(v);
    }
    // Runs f(value) under the lock and returns its result. f must not touch
    // another guarded field.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard g(mutex_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard g(mutex_);
        return std::forward<F>(f)(std::as_const(value_));
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// The longest prefix of `utf8` with at most `maxChars` characters (code
// points); never ends inside a multi-byte sequence.
std::string_view utf8Prefix(std::string_view utf8, std::size_t maxChars);

// A shared text of at most MaxChars characters (0: no limit); longer texts
// are cut when stored.
template <std::size_t MaxChars = 0>
class SharedText {
public:
    std::string get() const { return text_.get(); }
    void set(std::string_view text) {
        text_.set(std::string(MaxChars ? utf8Prefix(text, MaxChars) : text));
    }
    bool empty() const {
        return text_.with([](const std::string& s) { return s.empty(); });
    }
    bool operator==(std::string_view other) const {
        return text_.with([&](const std::string& s) { return s == other; });
    }

private:
    Guarded<std::string> text_;
};

enum class Direction : std::int32_t {
    kSending = 0,
    kReceiving = 1
};

// Slot state of a record in the task table.
enum class SlotState : std::int32_t {
    kReleaseAtEnd = 0,  // released when its connection ends
    kInUse = 1,
    kKept = 2,  // finished, kept for the transfer log
    kFree = 3,
};

// Phase flags of a receiving task, combined with |. Only the receive service
// reads them.
enum class Phase : std::uint32_t {
    kNone = 0,
    kHandshakeAccepted = 1,
    kHandshakeFailed = 2,
    kConnectionClosed = 4,
    kCreated = 8,
    kBlockBegun = 16,
    kFileFinished = 32,  // data arrived and the file is final
};

constexpr Phase operator|(Phase a, Phase b) {
    return static_cast<Phase>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr Phase operator&(Phase a, Phase b) {
    return static_cast<Phase>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
// True when `flags` holds every bit of `bits`.
constexpr bool hasPhase(Phase flags, Phase bits) { return (flags & bits) == bits; }

// Character limits of the record's short texts.
inline constexpr std::size_t kTaskKeyChars = 40;
inline constexpr std::size_t kTaskPeerAddressChars = 17;
inline constexpr std::size_t kTaskPeerNameChars = 40;
inline constexpr std::size_t kTaskMessageChars = 100;

// Bytes moved on one data connection and where that connection began.
using SkippedEntry = SkippedPath;

struct ConnectionProgress {
    Shared<std::uint64_t> bytes;
    Shared<std::uint64_t> startOffset;
    // Sending: of `bytes`, those the peer's system has acknowledged (the
    // rest still sits in our socket's queue), looked at now and then.
    Shared<std::uint64_t> acknowledged;
};

// What of one use of a receiving record its observer was told. Its calls
// for the record go under its lock, so that they arrive in order.
class ReportGate {
public:
    ReportGate() = default;
    ReportGate(const ReportGate&) {}
    ReportGate& operator=(const ReportGate&) {
        std::lock_guard g(mutex_);
        added_ = ended_ = false;
        return *this;
    }

    // Runs f(added, ended) under the lock; f may change them.
    template <class F>
    void with(F&& f) {
        std::lock_guard g(mutex_);
        std::forward<F>(f)(added_, ended_);
    }

private:
    std::mutex mutex_;
    bool added_ = false;
    bool ended_ = false;
};

struct TransferRecord {
    // Receiving folder task: the file task now in progress (the one its row
    // shows, when several are), and that task's id once it has ended.
    Shared<std::int32_t> childTaskId;
    Shared<std::int32_t> childEnded;
    Shared<std::uint32_t> childThreadId;
    Shared<std::uint32_t> childUses;
    // Receiver: 1 while the transfer may go on; 0 stops every loop of it
    // (a send stops by its own SendStop).
    Shared<std::int32_t> runFlag;
    // Sender: the source; receiver: target folder + file name.
    SharedText<> displayPath;
    // Receiver: where the file was finally stored, once complete.
    SharedText<> finishedAsPath;
    // Receiver: the name chosen by the finishing step; empty until then and
    // after a failed move.
    SharedText<> storedAsPath;
    SharedText<kTaskKeyChars> keyText;  // sender: the file key
    Shared<std::uint64_t> size;         // for a folder: of the file in progress
    Shared<std::uint64_t> done;         // present at the receiver, earlier parts included
    // Sender: of `done`, what the peer's system has acknowledged; what moved,
    // as the speeds count it.
    Shared<std::uint64_t> delivered;
    Shared<std::uint64_t> startOffset;  // already stored when this transfer began
    Shared<Direction> direction;
    SharedText<kTaskPeerAddressChars> peerAddress;
    SharedText<kTaskPeerNameChars> peerName;  // sender: display name of the peer
    Shared<double> percent;                   // 0.0 to 100.0
    Shared<std::uint32_t> speed;              // bytes per second
    Shared<std::int64_t> startTime;           // seconds since 1970 (UTC)
    Shared<std::int64_t> endTime;
    Shared<std::int32_t> finished;  // 1 once ended, successfully or not
    ConnectionProgress connectionProgress;
    Guarded<BlockHeader> blockHeader;
    Shared<Phase> phaseFlags;  // receiving
    Guarded<FileInfoPacket> fileInfo;
    // Its range records are `rangeRecord` below.
    Guarded<ResumeReply> resumeReply;
    Guarded<RangeRecord> rangeRecord;
    // Receiver: also holds the connection key issued for this connection.
    Guarded<Handshake> handshake;
    SharedText<> targetFolder;  // receiver: ends with '/'
    SharedText<> fileName;      // receiver: base name of the incoming file
    // Receiver: control task -> its data task; folder task -> the file task.
    Shared<TransferRecord*> linkedTask{nullptr};
    // Data task -> its control task (both sides).
    Shared<TransferRecord*> parentTask{nullptr};
    Shared<std::int32_t> taskId;  // receiver: key in the task table
    // Receiver: how many times the table has handed this record out. Threads
    // are reused, so a thread id alone cannot tell a record's next use from
    // the one a monitor is waiting for.
    Shared<std::uint32_t> uses;
    Shared<std::uint32_t> workerThreadId;
    // Sender: the thread running this task, owned by its client.
    Shared<WorkerThread*> workerThread{nullptr};
    Shared<TcpSocket*> connection{nullptr};
    // A file's is all zero; the two folder counters below stand in for the
    // record's reserved tail, which stays zero on the wire.
    Guarded<FolderRecord> folderRecord;
    Shared<std::uint32_t> filesDone;
    Shared<std::uint64_t> bytesDone;
    // A folder: the bytes of all its files that moved in this transfer so
    // far, files in flight included, counted as they move (both sides).
    Shared<std::uint64_t> bytesMoved;
    // Receiver of a folder: files of it that replaced one already there
    // (the old one went to the trash).
    Shared<std::uint32_t> filesReplaced;
    // Sender of a folder: entries of the tree that were not sent, and why.
    Guarded<std::vector<SkippedEntry>> skipped;
    // A folder's files that failed, and why (both sides).
    Guarded<std::vector<SkippedEntry>> failedFiles;
    Shared<ErrorLevel> errorLevel;
    SharedText<kTaskMessageChars> message;
    // Written before the error level, like the message; the first one stays.
    Guarded<FailureReason> reason;
    Shared<std::int32_t> version;
    // Receiver: from the handshake; sender: copy of the client's.
    Shared<std::int32_t> peerVersion;
    // Receiver (modes 4, 5): reference id of the handshake; sender: the
    // receiver's task id for this file.
    Shared<std::int32_t> controlReference;
    // Receiver (modes 1, 2): reference id of the handshake; sender: the
    // receiver's folder task id.
    Shared<std::int32_t> folderReference;
    Shared<TransferMode> mode;
    Shared<SlotState> slotState;
    // Receiver: this use of the record in the reports to its observer.
    Shared<TransferKey> reportKey;
    ReportGate reported;

    // Everything back to zero and empty, for reuse.
    void clear() { *this = TransferRecord{}; }

    // A folder task shows the progress of its file in progress.
    void showProgressOf(const TransferRecord& file);

    // The record as its observer is told of it.
    TransferReport report() const;

    void addPhase(Phase bits) { phaseFlags.fetchOr(bits); }
    bool hasPhase(Phase bits) const { return velumo::hasPhase(phaseFlags.load(), bits); }

    // Sending side: the message, then `level`, which becomes
    // ErrorLevel::kTimedOut when `socketError` (the socket's current error
    // code) is the timed-out code.
    // A nonzero `socketError` is also the reason (this machine's), unless
    // one was given before.
    void recordSendError(std::string_view text, ErrorLevel level, int socketError = 0);
    // Receiving side: the message, level 1, run flag 0 and finished 0 (the
    // end of the connection sets finished later).
    void recordReceiveError(std::string_view text);
    // Keeps `why` unless a reason is there already: the first cause is the one told.
    void recordReason(FailureReason why);
};

}  // namespace velumo
