#pragma once
// The socket of a sending client: command codes with their echoes, and the
// block send of the data connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "transfer/TransferTask.h"
#include "transfer/YFTransBase.h"
#include "transfer/records.h"

namespace velumo {

// A failure of the transfer layer, raised with the text the task records.
class TransferText : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class YFTrans_Send : public YFTransBase {
public:
    YFTrans_Send() = default;
    ~YFTrans_Send() override;

    // Create and Close also keep the descriptor that Interrupt may shut down.
    bool Create();
    bool Close();
    // Safe from any thread: ends a blocked connect, read or write of this
    // socket at once (they fail or return short).
    void Interrupt();

    // Low latency for the small exchanges; a large send buffer where the
    // system allows one (otherwise the kernel keeps tuning it).
    void TuneForTransfer();

    // Writes `code` and reads the 4-byte answer, both with `t` seconds. True
    // when the answer came and, for the codes whose echo is checked, equals
    // the code.
    bool Command(std::int32_t code, int t);

    // The block send of a data connection: the block header, the block reply
    // (read with `replyTimeout` seconds), then the range's bytes of the file
    // at `localPath`, starting at range start + stored. `progress` counts the
    // bytes moved. Stops when `runFlag` is cleared or `abort` is set. False on
    // failure with Message() telling why; a failure before the data phase
    // that is not the protocol's own is raised as TransferText.
    bool SendBlocks(const BlockHeader& header, const std::string& localPath, ConnectionProgress& progress,
                    const Shared<std::int32_t>& runFlag, const std::atomic<std::int32_t>& abort,
                    int replyTimeout);

    const std::string& Message() const { return message_; }

private:
    enum class ChunkResult { kSent, kEndOfFile, kTimedOut };
    // Sends `n` bytes of `file` from `offset`; timed out when the socket
    // takes nothing for 60 s. Adds the bytes sent to `sent`.
    ChunkResult SendChunk(int file, std::uint64_t& offset, std::uint64_t n, std::uint64_t& sent);
    ChunkResult CopyChunk(int file, std::uint64_t& offset, std::uint64_t n, std::uint64_t& sent);
    // One chunk written within its time-out; false when the receiver did not
    // take it all in time.
    bool WriteChunk(const char* data, int n);
    bool SendLoop(int file, std::uint64_t offset, std::uint64_t remaining, ConnectionProgress& progress,
                  const Shared<std::int32_t>& runFlag, const std::atomic<std::int32_t>& abort);
    // After the last byte was handed to the kernel: true once the receiver
    // has acknowledged every byte and closed its side after storing the
    // file. Sends nothing; the wait is bounded.
    bool AwaitReceiverEnd(const Shared<std::int32_t>& runFlag, const std::atomic<std::int32_t>& abort);
    bool EverythingAcknowledged();

    FileDescription file_;
    RangeRecord range_;
    std::string message_;
    std::unique_ptr<char[]> buffer_;  // only when sendfile cannot be used
    bool useSendfile_ = true;

    std::mutex liveMutex_;
    int liveHandle_ = -1;  // the descriptor while it is open, for Interrupt
};

}  // namespace velumo
