#pragma once
// What the front ends see of the running instance: immutable copies of its
// transfers and hosts, and the events between two looks. They hold plain
// values only; the records the network threads write stay in the core.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure_reason.h"

namespace velumo {

// Numbers the transfers of one session from 1; never reused, unlike the
// receiving side's task ids.
using TransferId = std::uint64_t;

enum class TransferDirection {
    kSending,
    kReceiving
};

enum class TransferState {
    kRunning,
    kDone,
    kFailed,
    kCancelled,
    kSystemError,
    kTimedOut,
};

// True for the states of a transfer that went wrong.
constexpr bool isFailure(TransferState s) { return s != TransferState::kRunning && s != TransferState::kDone; }

struct TransferView {
    TransferId id = 0;
    TransferDirection direction = TransferDirection::kSending;
    // Receiving: the id of its record in the receive service (what the
    // service's own lines name); 0 for a send.
    std::int32_t taskNumber = 0;
    // False for a send that could not start: it never ran, `message` says why.
    bool started = true;
    bool ended = false;
    // Set as soon as the record shows a failure, which may come before the end.
    TransferState state = TransferState::kRunning;
    std::string message;  // the record's own text, in the source language
    // Of a failure: the system's error, the file of a folder, who said so.
    FailureReason reason;

    std::string peerAddress;
    // The host's name where the host table knows the address, else the name
    // the send was given, else the address.
    std::string peerName;
    // Sending: the source (of a folder: the file in progress); receiving:
    // target folder and file name.
    std::string displayPath;
    // Receiving: the transfer's name (a folder's relative name, else the file
    // name) and where it was stored.
    std::string name;
    std::string storedAsPath;    // chosen by the finishing step
    std::string finishedAsPath;  // once the file is final
    std::string targetFolder;

    std::uint64_t size = 0;  // of a folder: of the file in progress
    std::uint64_t done = 0;
    // Of a folder: the folder's own, and only where it has a total.
    double percent = 0;
    bool percentKnown = true;
    // Bytes per second: while it runs, over the last few seconds (0 once
    // nothing moved for two); once ended, over its whole time.
    std::uint32_t speed = 0;
    // Running, and nothing moved for two seconds (or not yet at all).
    bool waiting = false;

    bool folder = false;
    std::string folderPath;  // the folder on this machine, without a trailing '/'
    std::string folderName;  // its name on the wire, parts joined with '/'
    // Files that arrived (or went out) whole, and their bytes.
    std::uint32_t filesDone = 0;
    std::uint64_t bytesDone = 0;
    // The folder's size where this side knows it (0: not known): a send
    // counts its tree at the start; a receive knows only at its end how
    // many files came.
    std::uint32_t filesTotal = 0;
    std::uint64_t bytesTotal = 0;
    // Bytes of the folder here so far: the files done and the file in progress.
    std::uint64_t bytesSoFar = 0;
    // Receiving a folder: files that replaced one already there, whose old
    // file went to the trash.
    std::uint32_t filesReplaced = 0;
    std::vector<SkippedPath> skipped;
    // Files of the folder that failed, and why; with any, the folder ends failed.
    std::vector<SkippedPath> failedFiles;

    bool operator==(const TransferView&) const = default;
};

struct HostView {
    std::string key;  // the identity; survives address changes
    std::string name;
    std::string address;
    bool online = false;
    bool own = false;
    std::string version;  // "1.70"; empty when the host never said
    bool operator==(const HostView&) const = default;
};

struct SessionEvent {
    enum class Kind {
        kTransferAdded,
        kTransferFinished,
        kTransferFailed,
        kHostOnline,
        kHostOffline,
        kHostRenamed,
        kHostMoved,
        kTextMessage,
        // Text messages that arrived faster than they were taken: `dropped`.
        kTextsDropped,
        // Something discovery has to tell the user, once: `text` (it is on
        // standard error already).
        kNotice,
    };
    explicit SessionEvent(Kind k, TransferView t = {}) : kind(k), transfer(std::move(t)) {}

    Kind kind;
    TransferView transfer;  // the transfer events
    HostView host;          // the host events, as the host is now
    std::string previous;   // renamed: the name before; moved: the address before
    std::string peer;       // text message: the sender's address
    std::string text;
    std::uint64_t dropped = 0;
};

// What one poll looks at besides the transfers.
struct SessionLook {
    static constexpr std::size_t kAllIncoming = static_cast<std::size_t>(-1);
    std::size_t newIncoming = kAllIncoming;  // announcements taken; the rest wait
    bool hosts = true;                       // the host table (hosts and host events)
};

struct SessionSnapshot {
    // The transfers that run, and those that ended since the last look (in
    // their final form, for the last time); by id.
    std::vector<TransferView> transfers;
    // Every host of the table but those that left it, the own one included,
    // in identity order (when the poll looked at the hosts).
    std::vector<HostView> hosts;
    std::vector<SessionEvent> events;

    const TransferView* find(TransferId id) const;
};

}  // namespace velumo
