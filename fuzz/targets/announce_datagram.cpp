// The announce datagram reader on arbitrary bytes, and the rate limit of
// received datagrams on a sequence of (source, time, kind) taken from the
// same bytes.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <string>
#include <string_view>

#include "discovery/announce_datagram.h"

using namespace velumo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto d = parseAnnounce(bytes)) {
        // What was read goes out as the very bytes it came in.
        if (formatAnnounce(*d) != bytes)
            std::abort();
    }
    // Seven bytes a datagram: the source (one of 16, as many as the limit
    // remembers), a time step (2 bytes), the kind, and an address and mask
    // length for the broadcast address.
    const AnnounceRateLimit::Limits limits{2000, 10, 16};
    AnnounceRateLimit limit(limits);
    std::map<std::pair<std::uint32_t, bool>, std::uint32_t> lastTaken;
    std::uint32_t now = 0xFFFFF000u;  // the tick wraps within the run
    for (std::size_t at = 0; at + 7 <= size; at += 7) {
        const std::uint32_t source = 0x0A000000u | (data[at] & 0x0F);
        now += static_cast<std::uint32_t>(data[at + 1] | data[at + 2] << 8);
        const bool goodbye = data[at + 3] & 1;
        if (limit.allow(source, now, goodbye ? AnnounceKind::Goodbye : AnnounceKind::Announce)) {
            // One of each kind per source and interval.
            const auto [it, first] = lastTaken.try_emplace({source, goodbye}, now);
            if (!first && now - it->second < limits.perSourceMs)
                std::abort();
            it->second = now;
        }
        const int bits = data[at + 4] % 33;
        const std::uint32_t mask = htonl(bits == 0 ? 0 : ~0u << (32 - bits));  // network order, as adapters give it
        std::uint32_t address;
        std::memcpy(&address, data + at + 3, 4);
        const std::uint32_t b = broadcastAddress(address, mask);
        // The subnet's own part stays, every host bit is set.
        if ((b & mask) != (address & mask) || (b | mask) != ~0u)
            std::abort();
    }
    return 0;
}
