/*
 * Writes and parses the small announce message and decides which received ones are acted on. Both
 * directions share the head lines, the key and the character check, so what formatAnnounce()
 * returns parseAnnounce() reads back. The rate limit keeps its own state: allow() refills a budget
 * from the elapsed ticks, then looks at when that source was last taken.
 */
#include "discovery/announce_datagram.h"

#include <algorithm>

#include <arpa/inet.h>

namespace velumo {
namespace {

constexpr std::string_view kAnnounceHead = "VLM1 A\n";
constexpr std::string_view kGoodbyeHead = "VLM1 B\n";
constexpr std::string_view kGuidKey = "G:";

bool printableAscii(std::string_view text) {
    for (const char c : text)
        if (c < 0x21 || c > 0x7e)
            return false;
    return true;
}

}  // namespace

std::string formatAnnounce(const AnnounceDatagram& d) {
    std::string out(d.kind == AnnounceKind::Announce ? kAnnounceHead : kGoodbyeHead);
    out += kGuidKey;
    out += d.guid;
    out += '\n';
    if (d.guid.empty() || !printableAscii(d.guid) || out.size() > kAnnounceMax)
        return {};
    return out;
}

std::optional<AnnounceDatagram> parseAnnounce(std::string_view bytes) {
    if (bytes.size() > kAnnounceMax)
        return std::nullopt;
    AnnounceDatagram d;
    if (bytes.starts_with(kAnnounceHead))
        d.kind = AnnounceKind::Announce;
    else if (bytes.starts_with(kGoodbyeHead))
        d.kind = AnnounceKind::Goodbye;
    else
        return std::nullopt;
    // Both heads are 7 bytes long, so one length serves either kind.
    bytes.remove_prefix(kAnnounceHead.size());
    if (!bytes.starts_with(kGuidKey) || !bytes.ends_with('\n'))
        return std::nullopt;
    // With "G:abc\n" this takes 6 - 2 - 1 = 3 bytes from offset 2. A line end inside the identity
    // fails printableAscii().
    const std::string_view guid = bytes.substr(kGuidKey.size(), bytes.size() - kGuidKey.size() - 1);
    if (guid.empty() || !printableAscii(guid))
        return std::nullopt;
    d.guid = std::string(guid);
    return d;
}

std::uint32_t broadcastAddress(std::uint32_t address, std::uint32_t mask) {
    return htonl(ntohl(address) | ~ntohl(mask));
}

bool AnnounceRateLimit::allow(std::uint32_t source, std::uint32_t nowMs, AnnounceKind kind) {
    const std::uint64_t key = std::uint64_t{source} << 1 | (kind == AnnounceKind::Goodbye ? 1 : 0);
    const std::int64_t capacity = std::int64_t{limits_.burst > 0 ? limits_.burst : limits_.perSecond} * 1000;
    if (!started_) {
        started_ = true;
        milliTokens_ = capacity;
    } else {
        // At 10 per second, 250 ms add 2500 thousandths, two and a half datagrams. The unsigned
        // subtraction stays right when the tick wraps.
        milliTokens_ = std::min(capacity, milliTokens_ + std::int64_t{nowMs - refilledAt_} * limits_.perSecond);
    }
    refilledAt_ = nowMs;
    if (milliTokens_ < 1000)
        return false;
    const auto it = lastTaken_.find(key);
    if (it != lastTaken_.end() && nowMs - it->second < limits_.perSourceMs)
        return false;
    if (it == lastTaken_.end() && lastTaken_.size() >= limits_.sources) {
        // Entries past their interval hold nothing back any more, so dropping them loses no limit.
        std::erase_if(lastTaken_, [&](const auto& e) { return nowMs - e.second >= limits_.perSourceMs; });
        if (lastTaken_.size() >= limits_.sources)
            return false;
    }
    lastTaken_[key] = nowMs;
    milliTokens_ -= 1000;
    return true;
}

}  // namespace velumo
