/*
 * Builds a small virtual LAN out of network namespaces: one holds a bridge, and each host gets its
 * own, joined to the bridge by a veth pair. The constructors check their arguments and hand over
 * to build, which drives the ip program and stops at the first failure with the reason in why_.
 * Commands and nft rules then run inside a host's namespace through exec. Names carry the process
 * id, which lets a later run recognise and delete what a dead one left behind.
 */
#include "support/test_network.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <sstream>

#include "platform/child_process.h"

namespace velumo::test {
namespace {

std::string ipProgram() { return findProgram("ip", defaultProgramSearchPath()); }

ChildResult ip(const std::vector<std::string>& args) { return runIp(args); }

}  // namespace

// The arguments go to the program as a vector, with no shell to quote for. The ten-second limit
// also covers commands started through exec.
ChildResult runIp(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ipProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions o;
    o.timeoutMs = 10000;
    return runChild(argv, o);
}

void TestNetwork::removeStale() {
    const ChildResult list = ip({"netns", "list"});
    std::istringstream lines(list.output);
    std::string line;
    while (std::getline(lines, line)) {
        // A line such as "vlm-4242-300-br (id: 3)" is cut at the space and yields pid 4242. Signal
        // 0 only tests for existence, and ESRCH alone means the process is gone: EPERM would mean
        // it lives under another user. Pids of zero or less are skipped because kill gives them a
        // group meaning.
        const std::string name = line.substr(0, line.find(' '));
        int pid = 0;
        if (std::sscanf(name.c_str(), "vlm-%d-", &pid) != 1 || pid <= 0)
            continue;
        if (kill(pid, 0) != 0 && errno == ESRCH)
            ip({"netns", "del", name});
    }
}

bool TestNetwork::run(const std::vector<std::string>& argv) {
    const ChildResult r = ip(argv);
    if (r.exitCode == 0)
        return true;
    why_ = "ip";
    for (const auto& a : argv)
        why_ += " " + a;
    why_ += ": " + r.output;
    return false;
}

TestNetwork::TestNetwork(int hosts) {
    if (hosts < 1 || hosts > 13) {
        why_ = "1 to 13 hosts";
        return;
    }
    std::random_device rd;
    const std::string subnet = "10.213." + std::to_string(rd() % 256) + ".";
    for (int i = 1; i <= hosts; ++i)
        addresses_.push_back(subnet + std::to_string(i));
    // A /28 starting at .0 has host addresses .1 to .14, enough for the 13 hosts allowed.
    build(28);
}

TestNetwork::TestNetwork(std::vector<std::string> addresses, int prefixLength) : addresses_(std::move(addresses)) {
    if (addresses_.empty() || addresses_.size() > 13 || prefixLength < 16 || prefixLength > 30) {
        why_ = "1 to 13 hosts, prefix length 16 to 30";
        return;
    }
    for (const std::string& a : addresses_)
        if (a.rfind("10.213.", 0) != 0) {
            why_ = "addresses of 10.213.0.0/16 only";
            return;
        }
    build(prefixLength);
}

void TestNetwork::build(int prefixLength) {
    if (geteuid() != 0) {
        why_ = "needs root";
        return;
    }
    if (ipProgram().empty()) {
        why_ = "no ip program";
        return;
    }
    removeStale();
    std::random_device rd;
    const unsigned tag = rd() % 100000;
    prefix_ = "vlm-" + std::to_string(getpid()) + "-" + std::to_string(tag);
    // Recorded before the namespace is made, and host names right after theirs, so the destructor
    // can clean up a build that stopped halfway.
    bridgeNamespace_ = prefix_ + "-br";
    if (!run({"netns", "add", bridgeNamespace_}))
        return;
    if (!run({"-n", bridgeNamespace_, "link", "add", "br0", "type", "bridge"}) ||
        !run({"-n", bridgeNamespace_, "link", "set", "br0", "up"}))
        return;
    for (int i = 1; i <= static_cast<int>(addresses_.size()); ++i) {
        const std::string ns = prefix_ + "-" + std::to_string(i);
        if (!run({"netns", "add", ns}))
            return;
        hostNamespaces_.push_back(ns);
        const std::string port = "p" + std::to_string(i);
        char mac[32];
        // Tag 300 and host 3 give 02:76:6c:2c:00:03; the leading 02 marks a locally administered
        // unicast address.
        std::snprintf(mac, sizeof mac, "02:76:6c:%02x:00:%02x", static_cast<unsigned>(tag % 256), i);
        // Made inside the bridge's namespace with its peer moved straight
        // into the host: no interface ever appears in the machine's namespace.
        if (!run({"-n", bridgeNamespace_, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                  "netns", ns}) ||
            !run({"-n", bridgeNamespace_, "link", "set", port, "master", "br0", "up"}) ||
            !run({"-n", ns, "link", "set", "eth0", "address", mac}) ||
            !run({"-n", ns, "addr", "add", address(i) + "/" + std::to_string(prefixLength), "dev", "eth0"}) ||
            !run({"-n", ns, "link", "set", "eth0", "up"}) || !run({"-n", ns, "link", "set", "lo", "up"}))
            return;
    }
    ok_ = true;
}

ChildResult TestNetwork::exec(int i, const std::vector<std::string>& argv) const {
    std::vector<std::string> args{"netns", "exec", hostNamespace(i)};
    args.insert(args.end(), argv.begin(), argv.end());
    return runIp(args);
}

bool TestNetwork::firewall(int i, int tcpPort, int udpPort) {
    std::vector<std::vector<std::string>> rules{
        {"add", "table", "inet", "vlm"},
        {"add", "chain", "inet", "vlm", "in", "{ type filter hook input priority 0; }"}};
    // A port of 0 adds no rule. For TCP only new connections are dropped, so established ones keep
    // working, while the UDP rule drops every datagram to the port.
    if (tcpPort)
        rules.push_back({"add", "rule", "inet", "vlm", "in", "tcp", "dport", std::to_string(tcpPort), "ct",
                         "state", "new", "drop"});
    if (udpPort)
        rules.push_back({"add", "rule", "inet", "vlm", "in", "udp", "dport", std::to_string(udpPort), "drop"});
    return nftRules(i, std::move(rules));
}

bool TestNetwork::dropOutgoing(int i, int udpPort) {
    return nftRules(i, {{"add", "table", "inet", "vlm"},
                        {"add", "chain", "inet", "vlm", "out", "{ type filter hook output priority 0; }"},
                        {"add", "rule", "inet", "vlm", "out", "udp", "dport", std::to_string(udpPort), "drop"}});
}

bool TestNetwork::nftRules(int i, std::vector<std::vector<std::string>> rules) {
    const std::string nft = findProgram("nft", defaultProgramSearchPath());
    if (nft.empty()) {
        why_ = "no nft program";
        return false;
    }
    // One nft run per rule, in order, as a chain needs its table and a rule its chain. A failure
    // leaves the earlier rules in place.
    for (std::vector<std::string>& rule : rules) {
        rule.insert(rule.begin(), nft);
        const ChildResult r = exec(i, rule);
        if (r.exitCode != 0) {
            why_ = "nft: " + r.output;
            return false;
        }
    }
    return true;
}

TestNetwork::~TestNetwork() {
    for (const std::string& ns : hostNamespaces_)
        ip({"netns", "del", ns});
    if (!bridgeNamespace_.empty())
        ip({"netns", "del", bridgeNamespace_});
}

std::string TestNetwork::address(int i) const { return addresses_.at(i - 1); }

std::vector<std::string> TestNetwork::wrapper(int i) const {
    // The caller appends a program and its arguments: sh takes the first as $0 and the others as
    // "$@", then exec replaces the shell with that program. The tmpfs hides /sys/block only from
    // it, since ip netns exec gives the command its own mount namespace; a failed mount is
    // ignored.
    return {ipProgram(), "netns", "exec", hostNamespace(i), "/bin/sh", "-c",
            "mount -t tmpfs tmpfs /sys/block 2>/dev/null; exec \"$0\" \"$@\""};
}

}  // namespace velumo::test
