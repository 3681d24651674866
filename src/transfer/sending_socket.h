#pragma once
// The socket of a sending client: command codes with their echoes, and the
// block send of the data connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/stop_signal.h"
#include "platform/translatable.h"
#include "transfer/transfer_record.h"
#include "transfer/record_socket.h"
#include "transfer/failure_reason.h"
#include "transfer/records.h"
#include "transfer/transfer_texts.h"

namespace velumo {

// How a send is told to stop, one signal that wakes every wait of it: a
// cancel, which the send reports, or an abort, which ends it silently.
class SendStop {
public:
    void cancel() { stop(false); }
    void abort() { stop(true); }
    bool stopping() const { return signal_.stopping(); }
    bool aborted() const { return stopping() && aborted_.load(std::memory_order_acquire); }
    bool cancelled() const { return stopping() && !aborted_.load(std::memory_order_acquire); }
    // Waits up to `ms` (negative: no limit); true when stopped.
    bool wait(std::int64_t ms) const { return signal_.wait(ms); }
    // Running again for the next start; an abort holds.
    void rearm();
    // Running again whatever came before, for a send used anew.
    void reset();

private:
    void stop(bool abort);
    std::mutex mutex_;
    std::atomic<bool> aborted_{false};
    StopSignal signal_;
};

// A failure of the transfer layer, raised with the text the task records.
class TransferText : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SendingSocket : public RecordSocket {
public:
    SendingSocket() = default;
    ~SendingSocket() override;

    // Create and Close also keep the descriptor that Interrupt may shut down.
    bool create();
    bool close();
    // Safe from any thread: ends a blocked connect, read or write of this
    // socket at once (they fail or return short).
    void interrupt();
    // Takes over `source`'s connection (whatever this socket held is closed).
    void adopt(SendingSocket& source);

    // Low latency for the small exchanges; a large send buffer where the
    // system allows one (otherwise the kernel keeps tuning it).
    void tuneForTransfer();

    // Writes `code` and reads the 4-byte answer, both with `t` seconds. True
    // when the answer came and, for the codes whose echo is checked, equals
    // the code.
    bool command(std::int32_t code, int t);

    // After the first command of a connection the receiver reads every code
    // and record with their exact sizes from the socket, so a code and the
    // record after it need not wait for the echo in between: with pipelining
    // (the default) they are collected and go out in one write, and their
    // echoes are read later. Without it every step waits for its answer
    // before the next write. The bytes are the same either way.
    void setPipelining(bool on) { pipelining_ = on; }
    bool pipelining() const { return pipelining_; }
    // A record that follows an echo already read: collected with
    // pipelining, written at once without. False when the write timed out.
    template <class Record>
    bool put(const Record& record, int t) {
        const Image<Record::kSize> image = record.encode();
        return put(image.data(), image.size(), t);
    }
    // A later command and its record: collected with pipelining (its echo
    // is then read by Echoed), else Command and the record written at once.
    template <class Record>
    bool request(std::int32_t code, const Record& record, int t) {
        if (pipelining_) {
            const Image<4> c = encodeInt32(code);
            queued_.append(reinterpret_cast<const char*>(c.data()), c.size());
            return put(record, t);
        }
        return command(code, t) && writeRecord(record, t);
    }
    // A later command without a record, as Request.
    bool requestCode(std::int32_t code, int t);
    // Writes what was collected, in one write; true when nothing was.
    bool flush(int t);
    // The echo of a command sent by Request: read and checked with
    // pipelining, already done without.
    bool echoed(std::int32_t code, int t);

    // The block send of a data connection: the block header, the block reply
    // (read with `replyTimeout` seconds), then the range's bytes of the file
    // at `localPath`, starting at range start + stored. `progress` counts the
    // bytes moved. Stops when `stop` says so. False on
    // failure with message() telling why; a failure before the data phase
    // that is not the protocol's own is raised as TransferText.
    // With `headerSent` the header already went out (Request) and only
    // the reply is read.
    bool sendBlocks(const BlockHeader& header, const std::string& localPath, ConnectionProgress& progress,
                    const SendStop& stop,
                    int replyTimeout, bool headerSent = false);

    // Towards a receiver that tells when it stored the file of this
    // connection (command::kConfirmStored was sent): the block send then
    // succeeds only on that word, never on the receiver's close.
    void setStoredConfirmation(bool expected) { confirmation_ = expected; }
    // Reads the receiver's word on the file of this connection (within the
    // time a last batch and its finish may take): true for command::kStored;
    // false with message() telling why (the receiver's reason when it gave
    // one).
    bool awaitStoredConfirmation(ConnectionProgress& progress, const SendStop& stop);

    const std::string& message() const { return message_; }
    // Beside message(): the system's error and who reported it.
    const FailureReason& reason() const { return reason_; }

private:
    bool put(const void* data, std::size_t n, int t);

    enum class ChunkResult {
        kSent,
        kEndOfFile,
        kTimedOut
    };
    // Sends `n` bytes of `file` from `offset`; timed out when the socket
    // takes nothing for 60 s. Adds the bytes sent to `sent`.
    ChunkResult sendChunk(int file, std::uint64_t& offset, std::uint64_t n, std::uint64_t& sent);
    ChunkResult copyChunk(int file, std::uint64_t& offset, std::uint64_t n, std::uint64_t& sent);
    // One chunk written within its time-out; false when the receiver did not
    // take it all in time.
    bool writeChunk(const char* data, int n);
    bool sendLoop(int file, std::uint64_t offset, std::uint64_t remaining, ConnectionProgress& progress,
                  const SendStop& stop);
    // After the last byte was handed to the kernel: true once the receiver
    // has acknowledged every byte and closed its side after storing the
    // file. Sends nothing; the wait is bounded.
    bool awaitReceiverEnd(ConnectionProgress& progress, const SendStop& stop);
    // `sent` less what still waits in the socket's queue, into `progress`.
    void noteAcknowledged(ConnectionProgress& progress, std::uint64_t sent);
    // Whether the kernel's send queue empties within kAcknowledgeMs; false at
    // once when the transfer is cancelled meanwhile.
    bool everythingAcknowledged(const SendStop& stop);

    FileDescription file_;
    RangeRecord range_;
    std::string message_;
    FailureReason reason_;
    std::unique_ptr<char[]> buffer_;  // only when sendfile cannot be used
    bool useSendfile_ = true;
    bool pipelining_ = true;
    bool confirmation_ = false;
    std::string queued_;  // collected bytes not yet written

    std::mutex liveMutex_;
    int liveHandle_ = -1;  // the descriptor while it is open, for Interrupt
};

}  // namespace velumo
