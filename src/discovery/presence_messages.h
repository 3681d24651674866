#pragma once
// The messages of the presence protocol, without any socket: the presence
// codes, the 12-byte sync header, base-79 numbers, the text messages (reading
// into a key/value table, the info message and the counter check) and the
// test that tells a presence connection by its first bytes. Both the blocking
// exchanges and the probes of the connection engine build and read their
// messages here.
#include "hosts/host_record.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velumo {

namespace presence {
inline constexpr std::int32_t kSyncRequest = 11227;  // 8 more header bytes follow
inline constexpr std::int32_t kSwapRequest = 11224;
inline constexpr std::int32_t kAccepted = 11225;  // answer to both requests
inline constexpr std::int32_t kNotReady = 11226;  // the own record is not available yet
inline constexpr std::int32_t kAlive = 70;        // answer to the alive probe

inline constexpr std::size_t kSyncHeaderSize = 12;
// Every write and read of an exchange waits this long for its first byte.
inline constexpr int kTimeout = 60;  // seconds
// A text message ends with an empty line.
inline constexpr std::string_view kMessageEnd = "\n\n";
// Sizes of the text buffers: the service reads at most this much of a
// message, the client at most kAnswerMax of an answer.
inline constexpr std::size_t kMessageMax = 1024;
inline constexpr std::size_t kAnswerMax = 1038;
// A message that stops arriving is taken as it is after this silence.
inline constexpr int kSilence = 1;  // seconds
// The first bytes of an answer may take this long.
inline constexpr int kAnswerFirstWait = 2;  // seconds

// The 4-byte alive probe and offline notice (text and NUL, no line end).
inline constexpr std::array<char, 4> kAliveProbe{'_', ':', '1', '\0'};
inline constexpr std::array<char, 4> kOfflineNotice{'_', ':', '0', '\0'};
}  // namespace presence

// Request and answer of the counter sync share this layout.
struct SyncHeader {
    std::int32_t code = 0;     // kSyncRequest in the request, kAccepted in the answer
    std::uint8_t edition = 0;  // sender's edition number
    std::uint8_t verMain = 0;
    std::uint8_t verSec = 0;
    std::uint8_t heldCounter = 0;  // counter the sender holds of the receiver
    std::uint8_t ownCounter = 0;   // the sender's own change counter

    using Image = std::array<std::uint8_t, presence::kSyncHeaderSize>;
    Image encode() const;
    static SyncHeader decode(std::span<const std::uint8_t, presence::kSyncHeaderSize> image);
    // The header a host sends for its record `own`.
    static SyncHeader of(const HostRecord& own, std::int32_t code, std::uint8_t heldCounter);
};

// Base-79 digits run from '0' (0) to '~' (78), most significant first.
std::string toBase79(std::uint32_t value);
// Sums (code - 48) * 79^position over all characters without checking them
// (wrapping).
std::uint32_t fromBase79(std::string_view text);

// A text message read into keys and values: a repeated key keeps its last
// value.
class TextMessage {
public:
    TextMessage() = default;
    // Lines end at LF (text without any LF is one line; the text ends at a
    // NUL). The key is everything before the first ':', the value what
    // follows with leading blanks skipped and one trailing CR removed. Lines
    // without ':' are ignored.
    static TextMessage parse(std::string_view bytes);

    bool has(std::string_view key) const { return values_.find(key) != values_.end(); }
    // An absent key reads as empty.
    std::string_view value(std::string_view key) const;
    std::size_t keyCount() const { return values_.size(); }

private:
    std::map<std::string, std::string, std::less<>> values_;
};

// Whether the received bytes end a text message.
bool endsTextMessage(std::string_view bytes);

// The first four bytes as a little-endian integer; missing bytes count as 0
// (the listener's buffer is zero-filled past what arrived).
std::int32_t leadingCode(const char* bytes, int count);

// Whether a connection that began with these bytes is a presence
// connection: "S:", "G:", "R:", "O:", "_:" or a leading code 11224 / 11227.
bool isPresenceMessage(const char* bytes, int count);

// The info message of `r` (GB18030 bytes): "G:" + identity, then every other
// key with a value, in byte order of the keys, then the final LF.
std::string buildInfoMessage(const HostRecord& r);
// A host record from a received info message: all zero but for the fields
// the message carries (each cut to its size) and cHostIp = `sender`. None
// when "G" is empty.
std::optional<HostRecord> readInfoMessage(const TextMessage& m, std::string_view sender);

// "S:" own counter, "R:" the counter held for the receiver, final LF.
std::string buildCounterCheck(std::uint8_t ownCounter, std::uint8_t heldCounter);

// Records of peers older than 1.41 do not carry a usable online flag.
inline constexpr std::uint8_t kFirstMinorWithOnlineFlag = 41;
bool predatesOnlineFlag(const HostRecord& r);
// Peers from 1.70 on (and of any other main version) are told of a stop by
// the offline notice; older ones learn it from a counter sync.
inline constexpr std::uint8_t kFirstMinorWithOfflineNotice = 70;
bool takesOfflineNotice(const HostRecord& r);

}  // namespace velumo
