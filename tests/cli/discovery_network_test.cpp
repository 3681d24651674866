// Several instances of velumo-cli serve on a test network of their own
// (namespaces on a private bridge): they find each other, follow a rename,
// hear a goodbye, and with scan=0 meet only hosts that call them; on a small
// subnet later sweeps find a late host, a firewalled peer holds nobody up,
// and on a /16 hosts far apart meet through the neighbour table.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "app/pipe_server.h"
#include "hosts/host_record.h"
#include "support/cli_process.h"
#include "support/temp_dir.h"
#include "support/test_network.h"

namespace velumo {
namespace {

using Clock = std::chrono::steady_clock;
using test::CliProcess;
using test::TempDir;
using test::TestNetwork;

constexpr const char* kNeverPrinted = "\x01never\x01";

long msSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// One instance on one host of the network, with its own home and runtime
// folders that survive a restart.
class Host {
public:
    Host(const TestNetwork& net, int index) : net_(net), index_(index) {
        std::filesystem::create_directories(runtime());
        std::filesystem::create_directories(dataFolder());
    }

    // `debug`: the debug output on standard error too.
    void start(bool debug = false) {
        std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime()};
        if (debug)
            env.push_back("VELUMO_DEBUG=1");
        process_ = std::make_unique<CliProcess>(std::vector<std::string>{"serve"}, home_.str(), env,
                                                net_.wrapper(index_));
        ASSERT_NE(process_->waitForLine("listening on port 8683"), "") << process_->stderrText();
    }
    // The milliseconds from SIGTERM to the exit.
    long stop() {
        const auto signalled = Clock::now();
        process_->signal(SIGTERM);
        EXPECT_EQ(process_->wait(5000), 0);
        return msSince(signalled);
    }
    std::string debugText() { return process_->stderrText(); }
    // Waits until the debug output holds `text`.
    bool debugSaid(const std::string& text, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (process_->stderrText().find(text) == std::string::npos) {
            if (Clock::now() >= deadline)
                return false;
            process_->waitForLine(kNeverPrinted, 50);
        }
        return true;
    }

    // Waits until `text` has been printed `count` times in this run.
    bool printed(const std::string& text, int count, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int seen = 0;
            for (const std::string& line : process_->lines())
                seen += line.find(text) != std::string::npos;
            if (seen >= count)
                return true;
            if (Clock::now() >= deadline)
                return false;
            process_->waitForLine(kNeverPrinted, 50);
        }
    }
    bool printedAny(const std::string& text) { return printed(text, 1, 0); }
    std::string output() {
        std::string all;
        for (const std::string& line : process_->lines())
            if (line.rfind("host ", 0) == 0 || line.rfind("listening", 0) == 0)
                all += line + "\n";
        return all;
    }

    std::string address() const { return net_.address(index_); }
    std::string runtime() const { return home_.str() + "/run"; }
    std::string dataFolder() const { return home_.str() + "/.config/velumo-cli/data"; }
    void writeFile(const std::string& name, const std::string& text) const {
        std::ofstream(dataFolder() + "/" + name, std::ios::binary) << text;
    }
    // The own identity, as the host list file holds it.
    std::pair<std::string, std::string> identity() const {
        const std::string xml = test::readFile(dataFolder() + "/HostList.xml");
        std::smatch m;
        const std::regex own("<dwHostId>1</dwHostId>[\\s\\S]*?<cGuid>([^<]*)</cGuid>[\\s\\S]*?<eGuid>([^<]*)</eGuid>");
        if (!std::regex_search(xml, m, own))
            return {};
        return {m[1], m[2]};
    }

private:
    const TestNetwork& net_;
    int index_;
    TempDir home_;
    std::unique_ptr<CliProcess> process_;
};

std::string online(const Host& h) { return "host online: root at " + h.address(); }
std::string offline(const Host& h) { return "host offline: root at " + h.address(); }

// Waits until every host has seen every other; the time since `began`, or -1.
long meet(std::vector<std::unique_ptr<Host>>& hosts, Clock::time_point began, int timeoutMs) {
    for (auto& h : hosts)
        for (auto& other : hosts)
            if (h != other &&
                !h->printed("host online: root at " + other->address(), 1,
                            std::max(0, timeoutMs - static_cast<int>(msSince(began)))))
                return -1;
    return msSince(began);
}

// Starts hosts in order, each once the one before listens, and waits until
// every one has seen every other. The time that took, or -1.
long startAndMeet(std::vector<std::unique_ptr<Host>>& hosts, int timeoutMs) {
    for (auto& h : hosts)
        h->start();
    return meet(hosts, Clock::now(), timeoutMs);
}

TEST(DiscoveryNetwork, ThreeHostsFindEachOther) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 3);
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 1; i <= 3; ++i)
        hosts.push_back(std::make_unique<Host>(net, i));
    const long took = startAndMeet(hosts, 10000);
    for (auto& h : hosts)
        for (auto& other : hosts)
            if (h != other)
                EXPECT_TRUE(h->printedAny(online(*other))) << h->address() << ":\n" << h->output();
    ASSERT_GE(took, 0);
    std::printf("three hosts saw each other %ld ms after the last one listened\n", took);
    // Each meets each other once: no host is online twice.
    for (auto& h : hosts)
        for (auto& other : hosts)
            if (h != other)
                EXPECT_FALSE(h->printed(online(*other), 2, 0)) << h->output();
    for (auto& h : hosts)
        h->stop();
}

TEST(DiscoveryNetwork, RenameGoodbyeAndReturn) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 3);
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 1; i <= 3; ++i)
        hosts.push_back(std::make_unique<Host>(net, i));
    ASSERT_GE(startAndMeet(hosts, 10000), 0);
    Host& a = *hosts[0];
    Host& b = *hosts[1];
    Host& c = *hosts[2];

    // Rename b the way the options page does: its own record, with the new
    // name, through its user-record pipe.
    const auto [guid, eguid] = b.identity();
    ASSERT_FALSE(guid.empty());
    HostRecord own;
    own.cGuid = guid;
    own.eGuid = eguid;
    own.cHostName = "renamed-b";
    own.cHostIp = "127.0.0.1";
    own.cWorkGroup = "未分组";
    own.bOnlineFlag = 1;
    own.bVerType = 1;
    own.bVerMain = 1;
    own.bVerSec = 70;
    own.nSource = kSourceOwn;
    const HostRecordImage image = encodeRecord(own);
    ASSERT_TRUE(publishUserRecord(b.runtime() + "/velumo", "VELUMOT_pipe_changeuserlist", image,
                                  kUserRecordTrailer, recordPublishRetry(kOptionsPublishAttempts))
                    .sent);
    const std::string renamed = "host renamed: root -> renamed-b at " + b.address();
    EXPECT_TRUE(a.printed(renamed, 1, 5000)) << a.output();
    EXPECT_TRUE(c.printed(renamed, 1, 5000)) << c.output();

    // Goodbye: the others mark b offline at once, not after a refresh.
    const auto stopped = Clock::now();
    b.stop();
    const std::string gone = "host offline: renamed-b at " + b.address();
    EXPECT_TRUE(a.printed(gone, 1, 2000)) << a.output();
    EXPECT_TRUE(c.printed(gone, 1, 2000)) << c.output();
    std::printf("goodbye seen on both others %ld ms after SIGTERM\n", msSince(stopped));
    EXPECT_FALSE(a.printedAny(offline(c))) << a.output();

    // b comes back: its first probe of the stored hosts announces it.
    const auto back = Clock::now();
    b.start();
    const std::string again = "host online: renamed-b at " + b.address();
    EXPECT_TRUE(a.printed(again, 1, 5000)) << a.output();
    EXPECT_TRUE(c.printed(again, 1, 5000)) << c.output();
    EXPECT_TRUE(b.printed(online(a), 1, 5000)) << b.output();
    EXPECT_TRUE(b.printed(online(c), 1, 5000)) << b.output();
    std::printf("returning host online again on the others %ld ms after its start\n", msSince(back));
    for (auto& h : hosts)
        h->stop();
}

TEST(DiscoveryNetwork, WithoutScanOnlyHostsThatCallAreFound) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 3);
    Host a(net, 1), b(net, 2), c(net, 3);
    for (Host* h : {&a, &b, &c})
        h->writeFile("config.ini", "[discovery]\nscan=0\n");
    a.start();
    const auto [guid, eguid] = a.identity();
    ASSERT_FALSE(guid.empty());
    // b knows a from an earlier run; c knows nobody.
    b.writeFile("HostList.xml",
                "<?xml version=\"1.0\" encoding=\"gbk\"?>\r\n<hostlist MacName=\"root\">\r\n<item>\r\n"
                "\t<cHostName>root</cHostName>\r\n\t<cHostIp>" + a.address() + "</cHostIp>\r\n"
                "\t<cWorkGroup>g</cWorkGroup>\r\n\t<cGuid>" + guid + "</cGuid>\r\n"
                "\t<bVerType>1</bVerType>\r\n\t<bVerMain>1</bVerMain>\r\n\t<bVerSec>70</bVerSec>\r\n"
                "\t<eGuid>" + eguid + "</eGuid>\r\n</item>\r\n</hostlist>");
    c.start();
    b.start();
    EXPECT_TRUE(a.printed(online(b), 1, 5000)) << a.output();
    EXPECT_TRUE(b.printed(online(a), 1, 5000)) << b.output();
    // With a sweep, c would have been found by now (see above: about a
    // second); without one nobody calls it and it calls nobody.
    c.printed(kNeverPrinted, 1, 3000);
    EXPECT_FALSE(a.printedAny(" at " + c.address())) << a.output();
    EXPECT_FALSE(b.printedAny(" at " + c.address())) << b.output();
    EXPECT_FALSE(c.printedAny("host online")) << c.output();
    for (Host* h : {&a, &b, &c})
        h->stop();
}

TEST(DiscoveryNetwork, ALateHostWithoutSweepIsFoundByALaterPass) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 3);
    Host a(net, 1), b(net, 2), c(net, 3);
    c.writeFile("config.ini", "[discovery]\nscan=0\n");
    // c's machine is off at first: the first passes meet nobody there, and
    // nothing in the neighbour tables names it.
    ASSERT_EQ(net.exec(3, {"ip", "link", "set", "eth0", "down"}).exitCode, 0);
    a.start(true);
    b.start(true);
    // The /28 holds its broadcast address, which refuses every connect: the
    // first pass must still end, and so must the ones after it.
    ASSERT_TRUE(a.debugSaid("sweep pass 1 done", 15000)) << a.output();
    ASSERT_TRUE(b.debugSaid("sweep pass 1 done", 15000)) << b.output();
    const auto late = Clock::now();
    ASSERT_EQ(net.exec(3, {"ip", "link", "set", "eth0", "up"}).exitCode, 0);
    c.start();
    EXPECT_TRUE(a.printed(online(c), 1, 40000)) << a.output();
    EXPECT_TRUE(b.printed(online(c), 1, 5000)) << b.output();
    EXPECT_TRUE(c.printed(online(a), 1, 5000)) << c.output();
    EXPECT_TRUE(c.printed(online(b), 1, 5000)) << c.output();
    EXPECT_TRUE(a.debugSaid("sweep pass 2 done", 15000)) << a.debugText();
    EXPECT_TRUE(b.debugSaid("sweep pass 2 done", 5000)) << b.debugText();
    std::printf("late host without sweep seen by both others %ld ms after its start\n", msSince(late));
    for (Host* h : {&a, &b, &c})
        h->stop();
}

TEST(DiscoveryNetwork, APeerThatDropsConnectsGetsOurRecordAndHoldsNoStop) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 2);
    Host open(net, 1), firewalled(net, 2);
    if (!net.firewall(2, 8683, 0))
        GTEST_SKIP() << net.why();
    firewalled.start();
    const auto began = Clock::now();
    open.start();
    // Its own sweep reaches us; our answer must not wait for a connect back.
    EXPECT_TRUE(firewalled.printed(online(open), 1, 20000)) << firewalled.output();
    std::printf("firewalled peer has our record %ld ms after our start\n", msSince(began));
    // Connects to the firewalled peer are under way all the time now.
    open.printed(kNeverPrinted, 1, 3000);
    const long openStop = open.stop();
    EXPECT_LE(openStop, 2000);
    const long firewalledStop = firewalled.stop();
    EXPECT_LE(firewalledStop, 2000);
    std::printf("stop after SIGTERM: %ld ms beside a firewalled peer, %ld ms behind the firewall\n", openStop,
                firewalledStop);
}

TEST(DiscoveryNetwork, HostsFarApartOnASlash16MeetWithoutDatagrams) {
    const std::vector<std::string> addresses{"10.213.3.7", "10.213.141.20", "10.213.250.9"};
    TestNetwork net(addresses, 16);
    if (!net.ok())
        GTEST_SKIP() << "no test network: " << net.why();
    for (int i = 1; i <= 3; ++i)
        if (!net.firewall(i, 0, 8683))
            GTEST_SKIP() << net.why();
    // The hosts have talked before (a share, a printer, a ping): each one's
    // neighbour table knows the others. Far apart, no sweep of the part
    // nearest the own address reaches them.
    for (auto [from, to] : {std::pair{1, 2}, {1, 3}, {2, 3}})
        net.exec(from, {"bash", "-c", "exec 3<>/dev/tcp/" + addresses[to - 1] + "/9"});
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 1; i <= 3; ++i)
        hosts.push_back(std::make_unique<Host>(net, i));
    const auto began = Clock::now();
    for (auto& h : hosts)
        h->start();
    const long took = meet(hosts, began, 20000);
    EXPECT_GE(took, 0);
    std::printf("three hosts far apart on a /16 saw each other %ld ms after the first start\n", took);
    for (auto& h : hosts)
        h->stop();
}

}  // namespace
}  // namespace velumo
