#pragma once
// Reading what identifies this machine: disk serials from sysfs and the udev
// database, hardware addresses from the interface list. Every probe takes the
// folder that holds sys/ and run/ so that tests can point it at a fake tree.
#include "app/machine_identity.h"

#include <string>
#include <vector>

namespace velumo {

struct DiskIdentity {
    std::string serial;  // empty when no disk gave an acceptable serial
    std::string model;   // model text of the same disk
};

// Serial and model of the first whole disk (in ascending device number) that
// has an acceptable serial. Per disk the sources are tried in this order:
// sys/block/<disk>/device/serial, sys/block/<disk>/device/vpd_pg80, and
// ID_SERIAL_SHORT of run/udev/data/b<major>:<minor>. Partitions and virtual
// disks (loop, ram, zram, dm-, md, sr) are skipped.
DiskIdentity readDiskIdentity(const std::string& root = "/");

// One link-layer entry of the interface list.
struct LinkAdapter {
    std::string name;
    std::vector<unsigned char> address;
    bool loopback = false;
};

// The link-layer (AF_PACKET) entries of getifaddrs, in the order it lists
// them; empty when the list cannot be read.
std::vector<LinkAdapter> listLinkAdapters();

// The adapters whose address can identify the machine, in the given order:
// 6-byte addresses that are not all zero, not loopback, and not made up at
// random by the kernel (sys/class/net/<name>/addr_assign_type 1, as for ifb
// or veth devices, which would give a new identity at every boot).
std::vector<HardwareAddress> identityAddresses(const std::vector<LinkAdapter>& adapters,
                                               const std::string& root = "/");

}  // namespace velumo
