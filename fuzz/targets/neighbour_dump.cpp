// The reading of the kernel's neighbour dump on arbitrary bytes, cut into
// receive buffers where the first byte says: each buffer is read as the
// socket would hand it over, aligned as a netlink header.
#include <linux/netlink.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "discovery/neighbours.h"

using namespace velumo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The buffer size in units of 4 bytes (0: all of it at once).
    const std::size_t piece = data[0] == 0 ? size : data[0] * 4u;
    ++data;
    --size;
    NeighbourDump dump;
    std::vector<nlmsghdr> buffer(piece / sizeof(nlmsghdr) + 1);
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::min(piece, size - at);
        std::memcpy(buffer.data(), data + at, n);
        at += n;
        if (!dump.take(buffer.data(), n))
            break;
    }
    for (const Neighbour& n : dump.neighbours) {
        if (!isLiveNeighbourState(n.state))
            std::abort();  // only live ones are taken
    }
    return 0;
}
