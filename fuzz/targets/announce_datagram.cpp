// The announce datagram reader on arbitrary bytes, and the rate limit of
// received datagrams on a sequence of (source, time, kind) taken from the
// same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
    // Seven bytes a datagram: source (1 byte of a small set), a time step
    // (2 bytes), the kind, and a three-byte address/mask pair for the
    // broadcast address.
    AnnounceRateLimit limit({2000, 10, 16});
    std::uint32_t now = 0xFFFFF000u;  // the tick wraps within the run
    int taken = 0;
    for (std::size_t at = 0; at + 7 <= size; at += 7) {
        const std::uint32_t source = 0x0A000000u | (data[at] & 0x3F);
        now += static_cast<std::uint32_t>(data[at + 1] | data[at + 2] << 8);
        const AnnounceKind kind = data[at + 3] & 1 ? AnnounceKind::Goodbye : AnnounceKind::Announce;
        taken += limit.allow(source, now, kind);
        const std::uint32_t mask = ~0u << (data[at + 4] % 33 == 32 ? 0 : 32 - data[at + 4] % 33);
        std::uint32_t address;
        std::memcpy(&address, data + at + 3, 4);
        const std::uint32_t b = broadcastAddress(address, mask);
        (void)b;
    }
    if (taken > static_cast<int>(size / 7))
        std::abort();
    return 0;
}
