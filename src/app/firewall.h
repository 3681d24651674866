#pragma once
// Opening the program's ports in the firewall manager of the system (ufw or
// firewalld), for the local networks only. A firewall that is off stays off:
// switching one on could cut the machine's other services off.
#include "app/external_tools.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velumo {

struct FirewallPort {
    int32_t number;
    std::string protocol;  // "tcp" or "udp"
    std::string name;      // the rule's comment
};

// The sibling application's ports, ours, `appPort` over TCP in place of an
// exception for the program itself, and `appPort` over UDP for the announce
// datagrams.
std::vector<FirewallPort> firewallPorts(int32_t appPort);

// "a.b.c.d/n" of the network of `address` under `mask` (host byte order);
// empty for a mask that is not a run of leading ones or is 0.
std::string subnetText(uint32_t address, uint32_t mask);

// The IPv4 networks of the adapters that are up, without loopback and the
// host-side bridges of virtual machines and containers.
std::vector<std::string> localSubnets();

// What registerFirewall found and did, for telling the user.
struct FirewallReport {
    std::vector<std::string> installed;  // "ufw", "firewalld"
    std::vector<std::string> active;     // of those, the ones that filter (or may: ufw without rights)
    std::vector<std::string> changed;    // of those, the ones whose rules were added
    std::vector<std::string> subnets;    // the networks the rules open to
};

// Allows every port from every subnet in each manager that is installed and
// active (the tool's own status), leaving rules that exist. True when that
// worked or nothing was to be done; false when a manager is (or may be)
// active and its rules could not be added, which needs administrator rights.
bool registerFirewall(const ExternalTools& tools, const std::string& modulePath, int32_t appPort,
                      const std::vector<std::string>& subnets, FirewallReport* report = nullptr);

}  // namespace velumo
