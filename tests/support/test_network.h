#pragma once
// A network of our own for tests with several hosts: every host is a network
// namespace with one veth port on a bridge that lives in one more namespace,
// all in a private subnet (a /28 unless chosen) that exists only inside them.
// There is no link to the machine's own namespace, no forwarding and no NAT.
// Needs root.
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace velumo::test {

// Runs the ip program with `args` (10 s at most).
ChildResult runIp(const std::vector<std::string>& args);

class TestNetwork {
public:
    // Builds `hosts` hosts (1 to 13). ok() tells whether it worked.
    explicit TestNetwork(int hosts);
    // One host per address (of 10.213.0.0/16, e.g. "10.213.3.7"), all with
    // the prefix length `prefixLength` (16 to 30).
    TestNetwork(std::vector<std::string> addresses, int prefixLength);
    ~TestNetwork();  // removes every namespace it made
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    int hosts() const { return static_cast<int>(hostNamespaces_.size()); }

    // Host i counts from 1.
    const std::string& hostNamespace(int i) const { return hostNamespaces_.at(i - 1); }
    std::string address(int i) const;
    // Runs a program inside host i. The host also gets a private view of
    // /sys/block, so that every host names itself after its own adapter
    // rather than after the machine's disk.
    std::vector<std::string> wrapper(int i) const;

    // Runs a program inside host i and waits for it (10 s at most).
    ChildResult exec(int i, const std::vector<std::string>& argv) const;
    // Drops what host i is sent: new TCP connects to `tcpPort`, datagrams
    // to `udpPort` (0: none), as a firewall of that host would.
    bool firewall(int i, int tcpPort, int udpPort);
    // Drops the datagrams host i sends to `udpPort`, as a network that
    // filters them would.
    bool dropOutgoing(int i, int udpPort);

    // Removes vlm-* namespaces left behind by test processes that are gone.
    static void removeStale();

private:
    bool run(const std::vector<std::string>& argv);
    // Adds nft rules (argument vectors after "nft") in host i.
    bool nftRules(int i, std::vector<std::vector<std::string>> rules);
    void build(int prefixLength);

    std::string prefix_;
    std::string bridgeNamespace_;
    std::vector<std::string> hostNamespaces_;
    std::vector<std::string> addresses_;
    bool ok_ = false;
    std::string why_;
};

}  // namespace velumo::test

// Skips the current test unless a test network of `n` hosts can be built;
// declares `net`.
#define VELUMO_REQUIRE_TEST_NETWORK(net, n) \
    ::velumo::test::TestNetwork net(n);     \
    if (!net.ok())                          \
    GTEST_SKIP() << "no test network: " << net.why()
