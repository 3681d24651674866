/*
 * Turns the machine's IPv4 interfaces into the addresses a sweep should probe. Raw interfaces are
 * filtered into adapter entries, each usable entry becomes a subnet and then a range of hosts, and
 * a large range is cut to a window around the own address. The sweep plan walks those ranges in
 * turn and keeps its position between calls. Entries hold network byte order while subnets, ranges
 * and cursors hold host order, so a value must be converted when it passes from one to the other.
 */
#include "discovery/lan_scan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

namespace velumo {
namespace {

std::array<unsigned, 4> bytesOf(std::uint32_t networkOrder) {
    const std::uint32_t h = ntohl(networkOrder);
    return {h >> 24, (h >> 16) & 0xff, (h >> 8) & 0xff, h & 0xff};
}

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    // A blank-only name must return here, since substr throws for a start of npos.
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool inUnicastRange(std::uint32_t networkOrder) {
    const unsigned first = bytesOf(networkOrder)[0];
    return first >= 1 && first <= 239;
}

}  // namespace

bool isVirtualBridge(std::string_view name) {
    for (std::string_view prefix : {"vmnet", "docker", "br-", "virbr", "lxcbr"})
        if (name.starts_with(prefix))
            return true;
    return false;
}

AdapterFilter AdapterFilter::fromSetting(std::string_view text) {
    AdapterFilter f;
    // "eth0, ,wlan0" gives two names, as blank parts are dropped. A setting of nothing but commas
    // and blanks leaves the list empty, which admits every eligible interface.
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view name = trimmed(text.substr(0, comma));
        if (!name.empty())
            f.only.emplace_back(name);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return f;
}

std::vector<AdapterEntry> adapterEntries(const std::vector<InterfaceAddress>& interfaces,
                                         const AdapterFilter& filter) {
    std::vector<AdapterEntry> out;
    for (const InterfaceAddress& i : interfaces) {
        if (!(i.flags & IFF_UP) || (i.flags & IFF_LOOPBACK) || isVirtualBridge(i.name))
            continue;
        if (!filter.only.empty() &&
            std::find(filter.only.begin(), filter.only.end(), i.name) == filter.only.end())
            continue;
        if (bytesOf(i.mask)[3] == 255 || bytesOf(i.address)[0] == 0)
            continue;
        out.push_back({i.name, i.address, i.mask});
    }
    return out;
}

std::vector<InterfaceAddress> machineInterfaces() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface can lack an address, so the pointer is tested before the family, and the
        // family before the casts below.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask)
            continue;
        InterfaceAddress a;
        a.name = i->ifa_name ? i->ifa_name : "";
        a.flags = i->ifa_flags;
        a.address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        a.mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        out.push_back(std::move(a));
    }
    freeifaddrs(list);
    return out;
}

std::string addressText(std::uint32_t h) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xff, (h >> 8) & 0xff, h & 0xff);
    return text;
}

std::string ownAddressList(const std::vector<AdapterEntry>& adapters) {
    std::string list;
    for (const AdapterEntry& a : adapters)
        if (inUnicastRange(a.address))
            list += addressText(ntohl(a.address)) + ";";
    return list;
}

namespace {

// The subnet of an entry in host order: network and the count of addresses.
struct Subnet {
    std::uint32_t network = 0;
    std::uint64_t size = 0;
};

std::optional<Subnet> subnetOf(const AdapterEntry& a) {
    const std::uint32_t mask = ntohl(a.mask);
    // A zero mask must not reach __builtin_ctz, whose result is undefined for 0.
    if (!inUnicastRange(a.address) || mask == 0)
        return std::nullopt;
    const int k = __builtin_ctz(mask);
    return Subnet{ntohl(a.address) & mask, std::uint64_t{1} << k};
}

AddressRange hostsOf(const Subnet& s) {
    const auto last = static_cast<std::uint32_t>(s.network + s.size - 1);
    // Taking one off each end of a one- or two-address subnet would leave first above last.
    if (s.size <= 2)
        return {s.network, last};
    return {s.network + 1, last - 1};
}

}  // namespace

std::vector<AddressRange> addressRanges(const std::vector<AdapterEntry>& adapters) {
    std::vector<AddressRange> ranges;
    for (const AdapterEntry& a : adapters)
        if (const auto s = subnetOf(a))
            ranges.push_back(hostsOf(*s));
    return ranges;
}

AddressRange nearestPart(const AddressRange& subnet, std::uint32_t own, int maxPrefix) {
    maxPrefix = std::clamp(maxPrefix, 1, 32);
    const std::uint64_t window = std::uint64_t{1} << (32 - maxPrefix);
    const std::uint64_t size = std::uint64_t{subnet.last} - subnet.first + 1;
    if (size <= window)
        return subnet;
    // Centred on the own address, shifted back inside at either end.
    std::uint64_t first = own >= subnet.first + window / 2 ? own - window / 2 : subnet.first;
    first = std::min<std::uint64_t>(first, std::uint64_t{subnet.last} - window + 1);
    return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(first + window - 1)};
}

std::vector<AddressRange> sweepRanges(const std::vector<AdapterEntry>& adapters, int maxPrefix) {
    std::vector<AddressRange> ranges;
    for (const AdapterEntry& a : adapters)
        if (const auto s = subnetOf(a))
            ranges.push_back(nearestPart(hostsOf(*s), ntohl(a.address), maxPrefix));
    return ranges;
}

bool inOwnSubnet(const std::vector<AdapterEntry>& adapters, std::uint32_t address) {
    for (const AdapterEntry& a : adapters)
        if (const auto s = subnetOf(a)) {
            const AddressRange hosts = hostsOf(*s);
            if (address >= hosts.first && address <= hosts.last)
                return true;
        }
    return false;
}

bool isOwnAddress(std::string_view ownList, std::string_view address) {
    const std::string needle = std::string(address) + ";";
    for (std::size_t at = ownList.find(needle); at != std::string_view::npos;
         at = ownList.find(needle, at + 1))
        if (at == 0 || ownList[at - 1] == ';')
            return true;
    return false;
}

SweepPlan::SweepPlan(std::vector<AddressRange> ranges, std::string ownList) : ownList_(std::move(ownList)) {
    // Equal ranges are dropped, but ranges that merely overlap are both kept. Ranges and cursors
    // grow together, so one index serves both.
    for (const AddressRange& r : ranges)
        if (std::find(ranges_.begin(), ranges_.end(), r) == ranges_.end()) {
            ranges_.push_back(r);
            cursors_.push_back(r.first);
        }
}

std::optional<std::string> SweepPlan::next(const std::function<bool(const std::string&)>& known) {
    std::size_t exhausted = 0;
    // Ends once as many turns in a row as there are ranges gave no address. With no ranges the
    // loop is not entered, so the modulo by zero is not reached.
    while (exhausted < ranges_.size()) {
        const std::size_t i = turn_;
        turn_ = (turn_ + 1) % ranges_.size();
        // Up to the next candidate of this range; the skipped ones cost no turn.
        while (cursors_[i] <= ranges_[i].last) {
            // The 64-bit cursor can pass even the highest 32-bit address, so the loop ends. It
            // moves on before the tests, so a skipped address is not looked at again.
            const auto address = static_cast<std::uint32_t>(cursors_[i]++);
            if ((address & 0xff) == 0 || (address & 0xff) == 255)
                continue;
            std::string text = addressText(address);
            if (isOwnAddress(ownList_, text) || (known && known(text)))
                continue;
            return text;
        }
        ++exhausted;
    }
    return std::nullopt;
}

// Ten hosts online give 3 * 10 + 10 = 40 seconds; a sweep that took 5 adds 25 - 5 = 20, for 60 in
// all. From 25 seconds on nothing is added.
int sweepPauseSeconds(int online, int elapsedSeconds) {
    int pause;
    if (online <= 4)
        pause = 5;
    else if (online <= 15)
        pause = 3 * online + 10;
    else if (online <= 50)
        pause = 4 * online;
    else
        pause = 2000;
    if (elapsedSeconds < 25)
        pause += 25 - elapsedSeconds;
    return pause;
}

}  // namespace velumo
