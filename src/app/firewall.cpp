#include "app/firewall.h"

#include "platform/debug_output.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

namespace velumo {
namespace {

// Bridges on the host side of virtual machines and containers: their
// networks are not the LAN.
constexpr std::string_view kVirtualBridges[] = {"vmnet", "docker", "br-", "virbr", "lxcbr"};

constexpr int kFirewalldRunning = 0;

bool isVirtualBridge(std::string_view name) {
    // This is a prefix test: "br-" matches "br-1a2b" but not "br0", so an ordinary bridge named
    // "br0" still counts as a LAN adapter.
    return std::any_of(std::begin(kVirtualBridges), std::end(kVirtualBridges),
                       [&](std::string_view p) { return name.substr(0, p.size()) == p; });
}

// Only our own texts "a.b.c.d/n" go into the tools' argument lists.
bool isSubnet(const std::string& s) {
    const std::size_t slash = s.find('/');
    if (slash == std::string::npos || slash + 1 == s.size() || s.size() - slash > 3)
        return false;
    // inet_pton() takes only a plain dotted address, so quotes or spaces cannot get into the
    // quoted firewalld rule built from this text.
    in_addr a{};
    if (::inet_pton(AF_INET, s.substr(0, slash).c_str(), &a) != 1)
        return false;
    int bits = 0;
    for (std::size_t i = slash + 1; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        bits = bits * 10 + (s[i] - '0');
    }
    return bits >= 1 && bits <= 32;
}

ChildResult runTool(const ExternalTools& tools, const std::string& path, std::vector<std::string> args) {
    // `args` is a copy, so the program path can be put in front without changing the caller's
    // list.
    args.insert(args.begin(), path);
    ChildOptions options;
    options.timeoutMs = tools.toolTimeoutMs;
    // Both tools translate their messages; the status is read in English.
    options.env = {{"LC_ALL", "C"}};
    ChildResult r = runChild(args, options);
    std::string line = "firewall:";
    for (const std::string& a : args)
        line += " " + a;
    debugOutput(line + " -> " + std::to_string(r.exitCode) + "\n" + r.output);
    return r;
}

// ufw.conf's ENABLED= line: a hint readable without rights.
bool ufwMayBeEnabled(const std::string& configPath) {
    std::ifstream in(configPath);
    if (!in)
        return true;  // unknown: assume the worst
    for (std::string line; std::getline(in, line);) {
        // The first line that starts with ENABLED= decides. With the quotes removed, ENABLED="yes"
        // and ENABLED=yes give the same answer.
        if (line.rfind("ENABLED=", 0) == 0) {
            std::string v = line.substr(8);
            v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
            v.erase(std::remove(v.begin(), v.end(), '\''), v.end());
            return v.rfind("yes", 0) == 0;
        }
    }
    return false;  // ufw's default is off
}

bool registerWithUfw(const ExternalTools& tools, const std::string& ufw, const std::vector<FirewallPort>& ports,
                     const std::vector<std::string>& subnets, bool& active) {
    if (!tools.privileged) {
        active = ufwMayBeEnabled(tools.ufwConfig);
        return !active;
    }
    const ChildResult status = runTool(tools, ufw, {"status"});
    active = true;
    if (status.exitCode != 0)
        return false;
    active = status.output.rfind("Status: active", 0) == 0;
    if (!active)
        return true;  // inactive: nothing filters
    bool ok = true;
    for (const std::string& net : subnets) {
        for (const FirewallPort& p : ports) {
            // An existing rule is skipped by ufw itself, with exit code 0.
            const ChildResult r = runTool(tools, ufw,
                                          {"allow", "proto", p.protocol, "from", net, "to", "any", "port",
                                           std::to_string(p.number), "comment", p.name});
            ok = r.exitCode == 0 && ok;
        }
    }
    return ok;
}

std::string richRule(const std::string& net, const FirewallPort& p) {
    return "rule family=\"ipv4\" source address=\"" + net + "\" port port=\"" + std::to_string(p.number) +
           "\" protocol=\"" + p.protocol + "\" accept";
}

bool registerWithFirewalld(const ExternalTools& tools, const std::string& cmd,
                           const std::vector<FirewallPort>& ports, const std::vector<std::string>& subnets,
                           bool& active) {
    // The state needs no rights; "not running" (252) and failures alike mean
    // that firewalld filters nothing.
    active = runTool(tools, cmd, {"--state"}).exitCode == kFirewalldRunning;
    if (!active)
        return true;
    if (!tools.privileged)
        return false;
    std::vector<std::string> rules;
    for (const std::string& net : subnets) {
        for (const FirewallPort& p : ports)
            rules.push_back("--add-rich-rule=" + richRule(net, p));
    }
    // The permanent set survives a reload; the runtime set takes effect now
    // without the reload, which would drop other runtime-only rules. A rule
    // that exists is only warned about (ALREADY_ENABLED, exit code 0).
    std::vector<std::string> permanent = rules;
    permanent.insert(permanent.begin(), "--permanent");
    const bool savedOk = runTool(tools, cmd, permanent).exitCode == 0;
    const bool runtimeOk = runTool(tools, cmd, rules).exitCode == 0;
    return savedOk && runtimeOk;
}

}  // namespace

std::vector<FirewallPort> firewallPorts(int32_t appPort) {
    return {
        {8686, "tcp", "tarnbox port 1"},
        {8686, "udp", "tarnbox uport 1"},
        {8685, "tcp", "velumot port"},
        {appPort, "tcp", "velumot"},
        // Our announce datagrams travel on the same port number.
        {appPort, "udp", "velumot announce"},
    };
}

std::string subnetText(uint32_t address, uint32_t mask) {
    if (mask == 0 || (~mask & (~mask + 1)) != 0)
        return {};
    const int bits = __builtin_popcount(mask);
    in_addr net{};
    net.s_addr = htonl(address & mask);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &net, text, sizeof text);
    return std::string(text) + "/" + std::to_string(bits);
}

std::vector<std::string> localSubnets() {
    std::vector<std::string> nets;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return nets;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // An adapter may have no address, so the pointers are tested before the family is read.
        if (!a->ifa_addr || !a->ifa_netmask || a->ifa_addr->sa_family != AF_INET)
            continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0 || isVirtualBridge(a->ifa_name))
            continue;
        const uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        const std::string net = subnetText(addr, mask);
        // Two adapters or addresses in the same network give one entry, which avoids running the
        // tools twice for the same rules.
        if (!net.empty() && std::find(nets.begin(), nets.end(), net) == nets.end())
            nets.push_back(net);
    }
    ::freeifaddrs(list);
    return nets;
}

bool registerFirewall(const ExternalTools& tools, const std::string& modulePath, int32_t appPort,
                      const std::vector<std::string>& subnets, FirewallReport* report) {
    debugOutput("RegFireWall app:" + modulePath);
    FirewallReport own;
    FirewallReport& r = report ? *report : own;
    r = {};
    std::copy_if(subnets.begin(), subnets.end(), std::back_inserter(r.subnets), isSubnet);
    const std::vector<FirewallPort> ports = firewallPorts(appPort);
    using Register = bool (*)(const ExternalTools&, const std::string&, const std::vector<FirewallPort>&,
                              const std::vector<std::string>&, bool&);
    struct Manager {
        const char* name;
        const std::string& program;
        Register run;
    };
    const Manager managers[] = {{"ufw", tools.ufw, registerWithUfw},
                                {"firewalld", tools.firewallCmd, registerWithFirewalld}};
    bool ok = true;
    for (const Manager& m : managers) {
        const std::string path = tools.find(m.program);
        if (path.empty())
            continue;
        r.installed.push_back(m.name);
        if (r.subnets.empty())
            continue;  // no local network to open to
        bool active = false;
        const bool done = m.run(tools, path, ports, r.subnets, active);
        if (active)
            r.active.push_back(m.name);
        if (active && done)
            r.changed.push_back(m.name);
        ok = done && ok;
    }
    return ok;
}

}  // namespace velumo
