#pragma once
// A network of our own for tests with several hosts: every host is a network
// namespace with one veth port on a bridge that lives in one more namespace,
// all in a private /28 that exists only inside them. There is no link to the
// machine's own namespace, no forwarding and no NAT. Needs root.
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

    // Removes vlm-* namespaces left behind by test processes that are gone.
    static void removeStale();

private:
    bool run(const std::vector<std::string>& argv);

    std::string prefix_;
    std::string bridgeNamespace_;
    std::vector<std::string> hostNamespaces_;
    int subnet_ = 0;  // third byte of 10.213.x.0/28
    bool ok_ = false;
    std::string why_;
};

}  // namespace velumo::test

// Skips the current test unless a test network of `n` hosts can be built;
// declares `net`.
#define VELUMO_REQUIRE_TEST_NETWORK(net, n)                                         \
    ::velumo::test::TestNetwork net(n);                                             \
    if (!net.ok())                                                                  \
        GTEST_SKIP() << "no test network: " << net.why()
