#pragma once
// The kernel's neighbour table (netlink RTM_GETNEIGH): the IPv4 addresses
// this machine has talked to lately on its own links. Probing them first
// finds a peer long before a sweep of a large subnet would reach it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velumo {

struct Neighbour {
    std::string interfaceName;
    std::uint32_t address = 0;  // host order
    std::uint16_t state = 0;    // NUD_* bits
};

// Whether a neighbour in `state` answered lately or is configured: reachable,
// stale, delay, probe or permanent (not incomplete, failed or noarp).
bool isLiveNeighbourState(std::uint16_t state);

// The live IPv4 neighbours of every interface, in the kernel's order; empty
// when the table cannot be read.
std::vector<Neighbour> liveNeighbours();

// The reading of the kernel's answer, one received buffer at a time (aligned
// as a netlink header), apart from the socket that brings it.
class NeighbourDump {
public:
    // Adds the live neighbours of `bytes`; false once the dump has ended
    // (its last message or an error).
    bool take(const void* bytes, std::size_t size);
    std::vector<Neighbour> neighbours;

private:
    std::map<int, std::string> names_;  // interface index -> name
};

}  // namespace velumo
