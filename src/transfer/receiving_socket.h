#pragma once
// The socket of one accepted connection on the receiving side, with the file
// it receives: the target and temporary names, the partial file that grows at
// the temporary path and the step that turns a complete partial file into the
// final file.
//
// A partial file holds exactly size + 32 bytes: the file's bytes at their
// final offsets, then the range record (the trailer). The trailer counts
// only bytes already flushed to disk, so whatever ends the transfer (the
// peer, a crash, a power cut, a stop) leaves a file from which the same
// sender's next offer of the same file resumes.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/beneath.h"
#include "platform/stop_signal.h"
#include "transfer/failure_reason.h"
#include "transfer/transfer_record.h"
#include "transfer/record_socket.h"
#include "transfer/partial_file_writer.h"
#include "transfer/protocol.h"
#include "transfer/records.h"
#include "transfer/transfer_texts.h"
#include "transfer/save_rules.h"
#include "platform/translatable.h"

namespace velumo {

class DiskFile;

class ReceivingSocket : public RecordSocket {
public:
    // One receive buffer per block step: a batch plus the chunk that tips it over.
    static constexpr int kReceiveBufferSize = 1148576;
    static_assert(kReceiveBufferSize >= PartialFileWriter::kBatchThreshold + kChunkSize);
    // Ranges from this size on go from the socket to the file through a
    // pipe, without a copy through the receive buffer.
    static constexpr std::uint64_t kSpliceMinimum = 1 << 20;
    // Send and receive time-outs of the data phase.
    static constexpr int kDataIoTimeoutMs = 1000;
    // Attempts to open the moved file for the trim, 500 ms apart.
    static constexpr int kTrimAttempts = 3;
    static constexpr int kTrimRetryMs = 500;
    // How long a conversation waits for another one that still writes the
    // same partial file.
    static constexpr int kPartialLockWaitMs = 5000;

    using RecordSocket::RecordSocket;

    // Forgets the file of an earlier connection of this socket object.
    void resetTransfer();
    // Bytes of the conversation that were read ahead (the listener's first
    // bytes); every read takes them before the socket. The bytes must stay
    // valid until ResetTransfer.
    void setPending(const char* bytes, int count);
    // As TcpSocket::Read, the bytes read ahead first.
    int readIn(void* buffer, int n, int t);
    int readIn(void* buffer, int n, const Deadline& by);

    // Stores the names and a copy of the description, and builds the
    // temporary path: target folder + name + "." + suffix (the name cut short
    // when both would not fit in one file name). Every file of the transfer
    // is resolved beneath `root` (the save or staging folder; the target
    // folder itself when empty), never through a link; a name hidden at the
    // top of `root` is refused by the steps below.
    void setTarget(const std::string& targetFolder, const std::string& fileName,
                   const std::string& suffix, const FileDescription& file,
                   const std::string& root = "");

    // Looks for a partial file of this file under its temporary path
    // (a renamed copy with the same suffix is not taken). Opening a candidate
    // of size + 32 sets the reply's count to 1 and reads its trailer into
    // `range`; true when the trailer's length is the size, otherwise the
    // range is cleared.
    bool findPartial(ResumeReply& reply, RangeRecord& range);

    // The block step of a data connection: reads the block header into
    // `header`, prepares the partial file, answers, and receives the range
    // in chunks into it, writing a batch after each MiB; the trailer follows
    // the flushes (after 16 MiB and half a second since the last one) and
    // when the range ends early. The last part of a range that arrives
    // whole, when small, is left to the finishing step, which flushes it
    // once (it is in no trailer, which keeps the count that is on disk).
    // `progress` counts the bytes of this connection.
    // Stops when `parentRunFlag` is cleared or at `stop`. False with
    // message() telling why.
    bool receiveBlocks(Guarded<BlockHeader>& header, ConnectionProgress& progress,
                       const Shared<std::int32_t>& parentRunFlag,
                       const StopSignal& stop);

    // The finishing step: checks that the partial file holds the whole file,
    // trims the trailer, gives the file the sender's times and puts it on
    // disk, moves it to its final name (conflict rules of `settings`,
    // `hostName` for the sender suffix), syncs the folder (and the levels
    // above it that receiving made), and only then writes the final path
    // into the stored-as path of the task's parent (or of the task itself).
    // An empty file is created at its final name instead. With `overwrite`
    // (a file of a running folder transfer) an existing file of the name
    // goes to the trash; otherwise, or when the trash cannot take it, the
    // new one is numbered. False with message() telling why when the file
    // could not be stored; its partial file then stays for the next offer.
    // Its retries end at `stop`.
    bool finish(TransferRecord& task, const SaveSettings& settings, std::string_view hostName,
                const StopSignal& stop, bool overwrite = false);

    // True when the peer has closed (at least its writing side) or reset its
    // end, whether or not bytes it sent before are left unread.
    bool peerGone();
    // Waits up to `ms` for bytes (or an end) to read; true when there are.
    bool waitReadable(int ms);

    const std::string& message() const { return message_; }
    // Whether the last Finish put an existing file of the name in the trash.
    bool replacedExisting() const { return replacedExisting_; }
    // The system's reason of the last failed block or finishing step, when
    // it was the system's (0 otherwise).
    int failureErrno() const { return failureErrno_; }
    // The close of this connection resets it (SO_LINGER {1, 0}): no peer
    // takes a reset for the end of a stored file.
    void resetOnClose();
    // From the file-info step until its file is stored or the connection
    // ends: a close then would tell a strict sender that all is well.
    // Safe from any thread.
    bool holdsFile() const { return holdsFile_.load(); }
    void fileStored() { holdsFile_ = false; }
    // Beside message(): the system's error where one is known.
    const FailureReason& reason() const { return reason_; }
    const std::string& targetFolder() const { return targetFolder_; }
    const std::string& tempPath() const { return tempPath_; }
    bool receiving() const { return receiving_.load(); }

private:
    // Step 2 of the lookup for the partial file in `folderFd`: a file of
    // size + 32 sets the count and gives its trailer; true when its length
    // is the size.
    bool readTrailer(int folderFd, ResumeReply& reply, RangeRecord& range);
    // The target folder, opened beneath the root; invalid with errno.
    OwnedFd openTargetFolder() const;
    // Opens (or creates) the partial file in `folder` and locks it for this
    // step; remembers one it created, so that it goes again when it never
    // counted a byte.
    bool openPartial(DiskFile& file, OwnedFd& folder);
    bool openPartialFile(DiskFile& file, OwnedFd& folder);
    void removeUnusedPartial();
    // Up to `n` of the bytes read ahead.
    int takePending(void* buffer, int n);
    bool hasPending() const { return pendingCount_ > 0; }
    // Steps of the block step up to the data loop.
    bool blockStep(DiskFile& file, Guarded<BlockHeader>& taskHeader, ConnectionProgress& progress,
                   const Shared<std::int32_t>& parentRunFlag,
                   const StopSignal& stop, char* buffer);
    // The data loop of the block step (from the block reply on): chunks
    // through the receive buffer, or through a pipe for large ranges, into
    // the partial file.
    bool receiveRange(DiskFile& file, const BlockHeader& header, Guarded<BlockHeader>& taskHeader,
                      ConnectionProgress& progress, const Shared<std::int32_t>& parentRunFlag,
                      const StopSignal& stop, char* buffer);

    std::string message_;
    FailureReason reason_;
    std::string targetFolder_;
    std::string fileName_;
    std::string suffix_;
    std::string tempPath_;
    std::string root_;
    std::string belowRoot_;    // the target folder relative to the root
    std::string partialName_;  // the temporary path's last component
    std::string refusal_;      // why the target may not be written, if so
    std::optional<FileDescription> file_;
    // A partial file this block step created, until a batch counts a byte.
    OwnedFd createdIn_;
    dev_t createdDev_ = 0;
    ino_t createdIno_ = 0;
    std::atomic<bool> receiving_{false};
    bool replacedExisting_ = false;
    int failureErrno_ = 0;
    // The range the last block step received whole, for the finishing step.
    std::optional<RangeRecord> received_;
    std::atomic<bool> holdsFile_{false};

    const char* pending_ = nullptr;
    int pendingCount_ = 0;
};

}  // namespace velumo
