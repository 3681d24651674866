#pragma once
// What a transfer tells the one who shows it, as plain values: that it is
// there, how far it got, how it ended, and the text messages of peers. The
// transfer's own threads call it; an observer only stores what it is told
// and never calls back.
#include <cstdint>
#include <string>
#include <vector>

#include "transfer/failure_reason.h"

namespace velumo {

// Numbers the reports of one transfer; never given to another in a run.
using TransferKey = std::uint64_t;

enum class ReportedDirection {
    kSending,
    kReceiving
};

enum class ReportedOutcome {
    kNone,  // no failure (yet)
    kFailed,
    kCancelled,
    kSystem,
    kTimedOut,
};

struct ReportedEntry {
    std::string path;
    std::string reason;
    bool operator==(const ReportedEntry&) const = default;
};

// One transfer as it stands.
struct TransferReport {
    ReportedDirection direction = ReportedDirection::kSending;
    // Receiving: the id the receive service gave it (what its lines name).
    std::int32_t taskNumber = 0;
    bool ended = false;
    ReportedOutcome outcome = ReportedOutcome::kNone;
    std::string message;
    FailureReason reason;

    std::string peerAddress;
    std::string peerName;  // sending: the name the peer was given
    std::string displayPath;
    std::string fileName;
    std::string storedAsPath;
    std::string finishedAsPath;
    std::string targetFolder;

    bool folder = false;
    std::string folderLocalPath;
    std::string folderWireName;

    std::uint64_t size = 0;  // of a folder: of the file in progress
    std::uint64_t done = 0;
    double percent = 0;
    std::uint32_t speed = 0;
    // Sending: of `done`, what the peer's system acknowledged.
    std::uint64_t delivered = 0;
    // Already there when this transfer began.
    std::uint64_t startOffset = 0;
    // A folder: bytes of its files moved so far, files in flight included.
    std::uint64_t bytesMoved = 0;
    std::uint32_t filesDone = 0;
    std::uint64_t bytesDone = 0;
    std::uint32_t filesReplaced = 0;
    std::vector<ReportedEntry> skipped;
    std::vector<ReportedEntry> failedFiles;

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
