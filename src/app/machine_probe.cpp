/*
 * Collects the raw facts behind the machine's identity from sysfs, the udev database and the
 * kernel's interface list. For disks, wholeDisks() fixes the order, and readDiskIdentity() walks
 * it until one source yields a serial that passes isAcceptableSerial(). For adapters,
 * listLinkAdapters() copies the live list and identityAddresses() filters it without reordering.
 * Unreadable files turn into empty strings, which the later tests pass over, so a missing source
 * needs no error path.
 */
#include "app/machine_probe.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

namespace velumo {
namespace fs = std::filesystem;
namespace {

// Serials and models are kept to this many bytes.
constexpr std::size_t kMaxText = 1023;

std::string readSmallFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return {};
    std::string s(64 * 1024, '\0');  // attributes are small; never read more
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    // gcount() is the number of bytes that arrived, so a short file drops the unused zeros. A
    // missing file and an empty one both give an empty string.
    s.resize(static_cast<std::size_t>(in.gcount()));
    return s;
}

// A sysfs attribute without its line end (and any zero padding).
std::string readAttribute(const fs::path& p) {
    std::string s = readSmallFile(p);
    s.resize(std::min(s.find('\0'), s.size()));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// The cut follows the decoding because the hex form is twice as long as the text it stands for.
std::string cleanSerial(std::string_view raw) {
    std::string s = decodeDescriptorText(raw, true);
    s.resize(std::min(s.size(), kMaxText));
    return s;
}

// The unit serial number page of a SCSI device: a 4-byte header whose last
// two bytes give the length of the serial that follows.
std::string serialFromVpdPage80(const std::string& page) {
    // The cast matters where char is signed: the byte 0x80 would then be -128 and not equal the
    // constant.
    if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80)
        return {};
    // Most significant byte first: 01 04 means 260. substr() stops at the end of the page if the
    // stated length runs past it.
    const std::size_t length = static_cast<unsigned char>(page[2]) * 256u + static_cast<unsigned char>(page[3]);
    std::string serial = page.substr(4, length);
    serial.resize(std::min(serial.find('\0'), serial.size()));
    return serial;
}

std::string udevProperty(const fs::path& dataFile, std::string_view name) {
    std::istringstream in(readSmallFile(dataFile));
    // The '=' belongs to the prefix so that a search for ID_SERIAL does not stop at a line for
    // ID_SERIAL_SHORT.
    const std::string prefix = "E:" + std::string(name) + "=";
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix))
            return line.substr(prefix.size());
    return {};
}

bool isVirtualDisk(const std::string& name) {
    static constexpr std::string_view kPrefixes[] = {"loop", "ram", "zram", "dm-", "md", "sr"};
    return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                       [&](std::string_view p) { return name.starts_with(p); });
}

struct Disk {
    unsigned major = ~0u;  // unknown numbers sort last
    unsigned minor = ~0u;
    std::string name;
    fs::path dir;
};

std::vector<Disk> wholeDisks(const fs::path& root) {
    std::vector<Disk> disks;
    std::error_code ec;
    // A missing sys/block gives an empty list, and an error on the way ends the loop with the
    // disks found so far. The exists() call below has its own error code so that it cannot disturb
    // this one.
    for (fs::directory_iterator it(root / "sys/block", ec), end; !ec && it != end; it.increment(ec)) {
        Disk d;
        d.name = it->path().filename().string();
        d.dir = it->path();
        std::error_code missing;
        if (isVirtualDisk(d.name) || fs::exists(d.dir / "partition", missing))
            continue;
        // Parsed into locals because a failed extraction stores 0, which would sort a disk of
        // unknown number first instead of last. "8:16" gives 8 and 16.
        unsigned major = 0, minor = 0;
        char colon = 0;
        std::istringstream dev(readAttribute(d.dir / "dev"));
        if (dev >> major >> colon >> minor && colon == ':') {
            d.major = major;
            d.minor = minor;
        }
        disks.push_back(std::move(d));
    }
    // Ascending device number: the kernel numbers disks in the order it found
    // them, which a sort by name gets wrong from sdaa on.
    std::sort(disks.begin(), disks.end(), [](const Disk& a, const Disk& b) {
        // The name settles ties between disks without a number, as the order of directory entries
        // is unspecified.
        return std::tie(a.major, a.minor, a.name) < std::tie(b.major, b.minor, b.name);
    });
    return disks;
}

}  // namespace

DiskIdentity readDiskIdentity(const std::string& root) {
    for (const Disk& disk : wholeDisks(root)) {
        const fs::path device = disk.dir / "device";
        // The array order is the order of preference. A disk without a known number has no udev
        // file name to build, so its third candidate is empty.
        std::string candidates[] = {
            readAttribute(device / "serial"),
            serialFromVpdPage80(readSmallFile(device / "vpd_pg80")),
            disk.major == ~0u ? std::string()
                              : udevProperty(fs::path(root) / "run/udev/data" /
                                                 ("b" + std::to_string(disk.major) + ":" + std::to_string(disk.minor)),
                                             "ID_SERIAL_SHORT"),
        };
        for (const std::string& raw : candidates) {
            // The test runs on the cleaned text, with blanks trimmed and pairs put in order. If no
            // candidate passes, the outer loop goes on to the next disk.
            std::string serial = cleanSerial(raw);
            if (!isAcceptableSerial(serial))
                continue;
            // Model words are decoded without the exchange of bytes that serials get. The model is
            // read from the disk that gave the serial, so the two always belong together.
            std::string model = decodeDescriptorText(readAttribute(device / "model"), false);
            model.resize(std::min(model.size(), kMaxText));
            return {std::move(serial), std::move(model)};
        }
    }
    return {};
}

std::vector<LinkAdapter> listLinkAdapters() {
    std::vector<LinkAdapter> adapters;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return adapters;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs() may list an interface with a null address, so that test has to come before
        // the family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET)
            continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
        const std::size_t length = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
        // Name and address are copied because freeifaddrs() below releases the memory they point
        // to.
        adapters.push_back({i->ifa_name ? i->ifa_name : "",
                            std::vector<unsigned char>(ll->sll_addr, ll->sll_addr + length),
                            (i->ifa_flags & IFF_LOOPBACK) != 0});
    }
    freeifaddrs(list);
    return adapters;
}

std::vector<HardwareAddress> identityAddresses(const std::vector<LinkAdapter>& adapters, const std::string& root) {
    std::vector<HardwareAddress> out;
    for (const LinkAdapter& a : adapters) {
        if (a.loopback || a.address.size() != 6 ||
            std::all_of(a.address.begin(), a.address.end(), [](unsigned char b) { return b == 0; }))
            continue;
        // NET_ADDR_RANDOM: the kernel drew the address when it made the device.
        if (!a.name.empty() && readAttribute(fs::path(root) / "sys/class/net" / a.name / "addr_assign_type") == "1")
            continue;
        HardwareAddress h;
        // The size test above guarantees exactly six bytes, which fill the fixed array.
        std::copy(a.address.begin(), a.address.end(), h.begin());
        out.push_back(h);
    }
    return out;
}

}  // namespace velumo
