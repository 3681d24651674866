#pragma once
// What a transfer tells the one who shows it, as plain values: that it is
// there, how far it got, how it ended, and the text messages of peers. The
// transfer's own threads call it; an observer only stores what it is told
// and never calls back.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/failure_reason.h"

namespace velumo {

// Numbers the reports of one transfer; never given to another in a run.
using TransferKey = std::uint64_t;

enum class ReportedDirection {
    kSending,
    kReceiving
};

// How a transfer went wrong, if it did.
enum class ErrorLevel : std::int32_t {
    kNone = 0,  // no failure (yet)
    kFailed = 1,
    kCancelled = 2,
    kSystem = 3,
    kTimedOut = 5,
};

// One transfer as it stands.
struct TransferReport {
    ReportedDirection direction = ReportedDirection::kSending;
    // Receiving: the id the receive service gave it (what its lines name).
    std::int32_t taskNumber = 0;
    bool ended = false;
    ErrorLevel outcome = ErrorLevel::kNone;
    std::string message;
    FailureReason reason;

    std::string peerAddress;
    std::string peerName;  // sending: the name the peer was given

    struct Paths {
        std::string display;
        std::string file;        // receiving: the file's name
        std::string storedAs;    // chosen by the finishing step
        std::string finishedAs;  // once the file is final
        std::string targetFolder;
        bool operator==(const Paths&) const = default;
    } paths;

    // Of a file, or of a folder's file in progress.
    struct Progress {
        std::uint64_t size = 0;
        std::uint64_t done = 0;  // already there included
        double percent = 0;
        bool operator==(const Progress&) const = default;
    } progress;

    // What moved in this transfer, for its speed.
    struct Moved {
        std::uint64_t delivered = 0;    // sending: what the peer's system acknowledged
        std::uint64_t startOffset = 0;  // already there when it began
        std::uint64_t folderBytes = 0;  // of a folder's files, those in flight included
        bool operator==(const Moved&) const = default;
    } moved;

    bool folder = false;
    struct Folder {
        std::string localPath;
        std::string wireName;
        std::uint32_t filesDone = 0;
        std::uint64_t bytesDone = 0;
        std::uint32_t filesReplaced = 0;  // receiving: whose old file went to the trash
        bool operator==(const Folder&) const = default;
    } ofFolder;
    std::vector<SkippedPath> skipped;
    std::vector<SkippedPath> failedFiles;

    bool operator==(const TransferReport&) const = default;
};

class TransferObserver {
public:
    virtual ~TransferObserver() = default;
    // A transfer to be shown; `report` may already be its last.
    virtual void added(TransferKey key, const TransferReport& report) = 0;
    virtual void progressed(TransferKey key, const TransferReport& report) = 0;
    // The last report of `key`; nothing follows it.
    virtual void ended(TransferKey key, const TransferReport& report) = 0;
    virtual void textMessage(const std::string& peer, const std::string& text) = 0;
};

}  // namespace velumo
