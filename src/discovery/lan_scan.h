#pragma once
// What the sweep decides without touching the network: the machine's
// adapters and their IPv4 entries, the own address list, the address ranges
// of the own subnets, the addresses of a range worth probing, and the pause
// between two sweeps.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velumo {

// One IPv4 address of an adapter, both in network byte order.
struct AdapterEntry {
    std::string interfaceName;
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
};

// Both inclusive, in host byte order.
struct AddressRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool operator==(const AddressRange&) const = default;
};

// Host-side virtual bridges (VMware, Docker, libvirt, LXC): their subnets
// hold no peers of this machine's user.
bool isVirtualBridge(std::string_view interfaceName);

// One interface as getifaddrs reports it, before any rule.
struct InterfaceAddress {
    std::string name;
    unsigned flags = 0;         // IFF_* bits
    std::uint32_t address = 0;  // network order
    std::uint32_t mask = 0;     // network order
};

// The interfaces the sweep may use: `only` empty means every eligible one,
// otherwise only those named in it.
struct AdapterFilter {
    std::vector<std::string> only;
    // Parses the comma-separated setting (blanks around names ignored).
    static AdapterFilter fromSetting(std::string_view text);
};

// The adapter list from raw interface addresses, in their order: skips
// interfaces that are down, loopback or virtual bridges, those the filter
// leaves out, host masks (last mask byte 255) and addresses 0.x.x.x.
std::vector<AdapterEntry> adapterEntries(const std::vector<InterfaceAddress>& interfaces,
                                         const AdapterFilter& filter);
// The machine's IPv4 interfaces (getifaddrs); empty when they cannot be read.
std::vector<InterfaceAddress> machineInterfaces();

// "a.b.c.d;" for every entry with a first byte from 1 to 239, in order.
std::string ownAddressList(const std::vector<AdapterEntry>& adapters);
// The host addresses of the subnet of every such entry, in adapter order
// (two entries in one subnet give the range twice). The network and the
// broadcast address are left out, whatever the prefix length: a connect to
// the broadcast address fails at once. A /31 keeps both of its addresses.
std::vector<AddressRange> addressRanges(const std::vector<AdapterEntry>& adapters);

// Default of the largest subnet swept whole, as a prefix length: a /20 holds
// 4 096 addresses.
inline constexpr int kDefaultSweepMaxPrefix = 20;
// The part of `subnet` a sweep covers: all of it when it holds at most
// 2^(32 - maxPrefix) addresses, else a window of that many addresses around
// `own` (host order), kept within the subnet.
AddressRange nearestPart(const AddressRange& subnet, std::uint32_t own, int maxPrefix);
// The nearest part of the subnet of every entry, in adapter order.
std::vector<AddressRange> sweepRanges(const std::vector<AdapterEntry>& adapters, int maxPrefix);
// Whether `address` (host order) lies in the subnet of one of `adapters`.
bool inOwnSubnet(const std::vector<AdapterEntry>& adapters, std::uint32_t address);

// Dotted text of a host-order address.
std::string addressText(std::uint32_t hostOrder);

// Whether `address` (dotted) is one of the own addresses of `ownList`.
bool isOwnAddress(std::string_view ownList, std::string_view address);

// One sweep pass over several ranges. It takes one address of each range in
// turn, so that one large subnet does not hold back the others, and hands out
// only the addresses worth probing: not ending in 0 or 255, not own, and not
// `known` (asked just before, so hosts found meanwhile are skipped). A range
// given twice is swept once. Lazy: a /8 is never held in memory.
class SweepPlan {
public:
    SweepPlan(std::vector<AddressRange> ranges, std::string ownList);
    // The next address, or none when the pass is through.
    std::optional<std::string> next(const std::function<bool(const std::string&)>& known);

private:
    std::vector<AddressRange> ranges_;
    std::vector<std::uint64_t> cursors_;  // next address of each range
    std::size_t turn_ = 0;
    std::string ownList_;
};

// Seconds to wait after a sweep that took `elapsedSeconds`, with `online`
// hosts other than this one online.
int sweepPauseSeconds(int online, int elapsedSeconds);

}  // namespace velumo
