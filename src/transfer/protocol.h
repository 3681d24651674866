#pragma once
// Command codes, fixed values and time-outs of the file transfer protocol.
// Every connection is opened by the sending side and carries one
// conversation: 4-byte command codes, each answered by the receiver, and the
// fixed-size records of transfer/records.h between them.
#include <cstdint>
#include <string_view>
#include "platform/translatable.h"

namespace velumo {

namespace command {
inline constexpr std::int32_t kBlock = 1;            // block transfer follows (data connection)
inline constexpr std::int32_t kHandshake = 2;        // handshake follows
inline constexpr std::int32_t kControlFileInfo = 3;  // file-info packet follows (control connection)
inline constexpr std::int32_t kDataFileInfo = 4;     // file-info packet follows (data connection)
inline constexpr std::int32_t kEnd = 5;              // end of conversation, not answered
inline constexpr std::int32_t kWait = 6;             // wait until the data connection delivered the file
inline constexpr std::int32_t kHaveAll = 7;          // receiver already holds the whole file
inline constexpr std::int32_t kFolder = 9;           // folder record follows
inline constexpr std::int32_t kNoRequest = 10;       // echoed, then the receiver closes
inline constexpr std::int32_t kFileDone = 12;        // end of a successful file, not read
inline constexpr std::int32_t kProbe = 11212;        // service probe
inline constexpr std::int32_t kProbeAnswer = 11211;
inline constexpr std::int32_t kText = 11222;  // text message follows
inline constexpr std::int32_t kTextAnswer = 11223;
inline constexpr std::int32_t kUnknownAnswer = 0;  // answer to any code not listed

// Between two instances of this program only: the capability question. The
// sender writes the code alone; a peer that does not know it answers 0 and
// closes, as for any unknown code. We answer 16 bytes, little-endian int32
// each: kCapabilityAnswer, the capability bits, the largest number of files
// of one folder we take in flight, 0 (reserved); then we close. Anything
// else, a close or no answer within 2 s means a strict peer.
inline constexpr std::int32_t kCapabilities = 11250;
inline constexpr std::int32_t kCapabilityAnswer = 11251;
// Between two instances of this program only, towards a receiver that
// answered capability::kStoredConfirmation: "tell me when the file of this
// connection is stored". Echoed. Sent on a data connection after its
// file-info packet (before command 1), or on a control connection before
// command 7. The receiver then writes one int32 after its finishing step:
// kStored once the file, its length and its name are on disk, or a
// negative errno when the system refused to store it; then it closes
// (after a failure with a reset, also when it has no reason to give).
inline constexpr std::int32_t kConfirmStored = 11252;
inline constexpr std::int32_t kStored = 11253;

// Codes the receiver writes back unchanged.
constexpr bool isEchoed(std::int32_t code) {
    return (code >= kBlock && code <= kDataFileInfo) || code == kWait || code == kHaveAll ||
           code == kFolder || code == kNoRequest || code == kConfirmStored;
}
// Codes whose echo the sender compares; for the other echoed codes the echo
// is only read.
constexpr bool echoIsChecked(std::int32_t code) {
    return (code >= kBlock && code <= kDataFileInfo) || code == kFolder || code == kConfirmStored;
}
}  // namespace command

namespace capability {
inline constexpr std::int32_t kFilesInFlight = 1;  // files of a folder in flight
inline constexpr std::int32_t kAnnounceDatagrams = 2;
inline constexpr std::int32_t kStoredConfirmation = 8;  // command::kConfirmStored
// What this receiver answers: the bits it has and the files of one folder
// it takes at once.
inline constexpr std::int32_t kOwnBits = kFilesInFlight | kAnnounceDatagrams | kStoredConfirmation;
inline constexpr std::int32_t kFolderFilesTaken = 32;
inline constexpr int kAnswerSize = 16;
inline constexpr int kQuestionTimeoutMs = 2000;  // the asking side's bound
}  // namespace capability

inline constexpr std::int32_t kProtocolVersion = 170;
// Peers up to this version do not understand negative folder status values.
inline constexpr std::int32_t kLastVersionWithoutFolderFailures = 163;

// Handshake connection kinds.
inline constexpr std::int32_t kControlConnection = 1;
inline constexpr std::int32_t kDataConnection = 2;

// Handshake transfer modes (and the sending client's mode; 1 is a folder).
// Any value a peer sends fits; only these have a meaning.
enum class TransferMode : std::int32_t {
    kNone = 0,
    kFolder = 1,
    kFileInFolder = 2,
    kSingleFile = 3,
    kDataOfSingleFile = 4,
    kDataOfFileInFolder = 5,
};

// Handshake reply.
inline constexpr std::int32_t kHandshakeAccepted = 9;
inline constexpr std::int32_t kHandshakeRefused = 10;
inline constexpr std::int32_t kHandshakeReplyKind = 3;

inline constexpr std::int32_t kResumeReplyKind = 2;

// Block reply: {status, detail}.
inline constexpr std::int32_t kBlockReady = 1;
inline constexpr std::int32_t kBlockReadyDetail = 2;
inline constexpr std::int32_t kBlockCannotStore = 2;
inline constexpr std::int32_t kBlockCannotStoreDetail = 3;

// Folder status, written by the sender after the folder's files; a positive
// value is the number of files sent.
namespace folder_status {
inline constexpr std::int32_t kFileFailed = -1;
inline constexpr std::int32_t kCancelled = -2;
inline constexpr std::int32_t kEmpty = -3;
// What the receiver holds while nothing has arrived yet.
inline constexpr std::int32_t kNothingYet = -10;
}  // namespace folder_status

// File bytes travel in pieces of this size, one write each (the last shorter).
inline constexpr std::int32_t kChunkSize = 40960;

// Text messages: accepted lengths and the text used in place of any other.
// A message box shows far less than 64 KiB; a peer may not make us hold more.
inline constexpr std::int32_t kMaxTextLength = 65536;
constexpr bool textLengthAccepted(std::int32_t n) { return n >= 1 && n <= kMaxTextLength; }
inline constexpr std::string_view kTextOutOfRange =
    VELUMO_TRANSLATABLE("Core", "<font color=red><i>系统提示:超出可接收长度范围</i></font>");

// Time-outs in seconds (-1 no limit, 0 poll once) of each write or read of a
// whole record. The handshake, its reply, the writing of the resume reply and its
// range record, the reading of those range records and the reading of the
// block reply use the configured control time-out (`longesttime`) instead.
namespace timeout {
inline constexpr int kNoLimit = -1;
inline constexpr int kPoll = 0;
// sender: codes 1, 2, 3, 4, 6, 7, 9 and their echo. Bounded like the other
// reads: a peer that takes the connection and never answers must not hold
// the sender for good.
inline constexpr int kCommand = 60;
inline constexpr int kCommandAnswer = 60;  // receiver: reading a code and writing its answer
inline constexpr int kFinish = kPoll;      // sender: code 12 and the folder status, and the echo read
inline constexpr int kFileInfo = 60;
inline constexpr int kResumeReplyRead = 60;  // the 12 bytes; range records use longesttime
inline constexpr int kTaskIdReply = 60;      // after codes 4 and 9
inline constexpr int kFolderRecord = 60;
inline constexpr int kBlockHeader = 60;
inline constexpr int kBlockReplyWrite = 10;  // read with longesttime
inline constexpr int kDataChunk = 60;
inline constexpr int kProbe = 60;
inline constexpr int kTextMessage = 60;  // reading length and text, writing the answer
}  // namespace timeout

}  // namespace velumo
