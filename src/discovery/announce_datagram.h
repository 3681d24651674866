#pragma once
// The announce datagram between instances of this program: a few ASCII bytes
// on UDP to each adapter's subnet broadcast address, so that a new host is
// met within seconds on a subnet of any size. It only says "look at me"; what
// a receiver learns still comes through the presence exchange over TCP.
//
//   "VLM1 A\n" "G:<cGuid>\n"   announce
//   "VLM1 B\n" "G:<cGuid>\n"   goodbye
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velumo {

inline constexpr std::size_t kAnnounceMax = 128;

enum class AnnounceKind {
    Announce,
    Goodbye
};

struct AnnounceDatagram {
    AnnounceKind kind = AnnounceKind::Announce;
    std::string guid;
    bool operator==(const AnnounceDatagram&) const = default;
};

// Empty when the identity would not fit or is not plain ASCII.
std::string formatAnnounce(const AnnounceDatagram& datagram);
// Strict: the exact layout, at most kAnnounceMax bytes, a non-empty
// identity of printable ASCII, nothing after the last line end.
std::optional<AnnounceDatagram> parseAnnounce(std::string_view bytes);

// The subnet broadcast address of an adapter entry (network byte order).
std::uint32_t broadcastAddress(std::uint32_t address, std::uint32_t mask);

// Which received datagrams are acted on: one of each kind per source per
// interval (a goodbye right after an announce counts), and no more than a
// few per second from all sources together, so that a flood (or a spoofed
// storm of sources) costs a bounded number of probes. A quiet spell saves
// up to `burst` of them, for the hosts of a room that start together.
class AnnounceRateLimit {
public:
    struct Limits {
        std::uint32_t perSourceMs = 2000;
        int perSecond = 10;
        std::size_t sources = 256;  // sources remembered at once
        int burst = 0;              // 0: perSecond
    };
    AnnounceRateLimit() : AnnounceRateLimit(Limits{}) {}
    explicit AnnounceRateLimit(Limits limits) : limits_(limits) {}

    // Whether a datagram of `kind` from `source` at tick `nowMs` is taken.
    bool allow(std::uint32_t source, std::uint32_t nowMs, AnnounceKind kind = AnnounceKind::Announce);

private:
    Limits limits_;
    std::map<std::uint64_t, std::uint32_t> lastTaken_;  // (source, kind) -> tick
    std::int64_t milliTokens_ = 0;                      // datagrams that may be taken now, in thousandths
    std::uint32_t refilledAt_ = 0;
    bool started_ = false;
};

}  // namespace velumo
