// Several instances of velumo-cli serve on a test network of their own
// (namespaces on a private bridge): they find each other, follow a rename,
// hear a goodbye, and with scan=0 meet only hosts that call them; on a small
// subnet later sweeps find a late host, a firewalled peer holds nobody up,
// and on a /16 hosts far apart meet through the neighbour table.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "app/message_pipe.h"
#include "app/pipe_server.h"
#include "hosts/host_record.h"
#include "platform/encoding.h"
#include "support/cli_process.h"
#include "support/host_items.h"
#include "support/netns_socket.h"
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
    // `args`: the serve command line; `env`: more of the environment.
    Host(const TestNetwork& net, int index, std::vector<std::string> args = {"serve"},
         std::vector<std::string> env = {})
        : net_(net), index_(index), args_(std::move(args)), env_(std::move(env)) {
        std::filesystem::create_directories(runtime());
        std::filesystem::create_directories(dataFolder());
        env_.push_back("XDG_RUNTIME_DIR=" + runtime());
    }

    // `debug`: the debug output on standard error too.
    void start(bool debug = false) {
        std::vector<std::string> env = env_;
        if (debug)
            env.push_back("VELUMO_DEBUG=1");
        process_ = std::make_unique<CliProcess>(args_, home_.str(), env, net_.wrapper(index_));
        // Both forms: "listening on port 8683" and {"event":"listening",...}.
        ASSERT_NE(process_->waitForLine("listening"), "") << process_->stderrText();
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
    // Gone without a word: no farewell, no goodbye.
    void kill() {
        process_->signal(SIGKILL);
        process_->wait(5000);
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

    const std::vector<std::string>& lines() const { return process_->lines(); }
    std::string stderrText() { return process_->stderrText(); }

private:
    const TestNetwork& net_;
    int index_;
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    TempDir home_;
    std::unique_ptr<CliProcess> process_;
};

// A raw presence peer on host `from`: one connection to `to` port 8683 that
// sends `bytes` and takes what comes back until the other side closes.
std::string exchangeFrom(const TestNetwork& net, int from, const std::string& to, const std::string& bytes) {
    const int fd = test::connectFromNamespace(net.hostNamespace(from), to, 8683);
    if (fd < 0)
        return {};
    std::string answer;
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        char buf[2048];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// A peer on host `at` that says "in sync" to every counter check and "alive"
// to every alive probe, so that the refresh passes keep it online; it
// closes every other exchange at once. It counts the connections.
class InSyncPeer {
public:
    InSyncPeer(const TestNetwork& net, int at) : fd_(test::socketInNamespace(net.hostNamespace(at), SOCK_STREAM)) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(8683);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || ::listen(fd_, 8) != 0)
            return;
        thread_ = std::thread([this] {
            for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
                ++connections;
                timeval t{1, 0};
                ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
                char buf[64];
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n >= 2 && buf[0] == 'S')
                    ::send(c, "1", 1, MSG_NOSIGNAL);
                else if (n >= 2 && buf[0] == '_')
                    ::send(c, "\x46\0\0\0", 4, MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~InSyncPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(fd_);
    }

    std::atomic<int> connections{0};

private:
    int fd_;
    std::thread thread_;
};

void sendDatagramFrom(const TestNetwork& net, int from, const std::string& to, const std::string& bytes) {
    const int fd = test::socketInNamespace(net.hostNamespace(from), SOCK_DGRAM);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8683);
    address.sin_addr.s_addr = inet_addr(to.c_str());
    EXPECT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string infoMessage(const std::string& identity, const std::string& name) {
    return "G:" + identity + "\nN:" + name + "\nS:5\nT:1\nV:1.70\n\n";
}

// A record that names the host `guid`/`eguid`, as a peer of version 1.70
// whose own counter is `counter` sends it.
HostRecord claimOf(const std::string& guid, const std::string& eguid, const std::string& name,
                   std::uint8_t counter) {
    return test::makeHost(guid, name, "",
                          {.source = 0, .changeCount = counter, .workGroup = "未分组", .eGuid = eguid, .version = test::kThisVersion});
}

std::string recordBytes(const HostRecord& r) {
    const HostRecordImage image = encodeRecord(r);
    return {reinterpret_cast<const char*>(image.data()), image.size()};
}

// A counter sync from a peer that holds nothing of us, with its record.
std::string syncWithRecord(const HostRecord& r) {
    std::string header("\xdb\x2b\x00\x00\x01\x01\x46\x00\x00\x00\x00\x00", 12);
    header[8] = static_cast<char>(r.bChangeCount);
    return header + recordBytes(r);
}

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

std::string hostListNamed(const std::string& name) {
    return "<?xml version=\"1.0\" encoding=\"gbk\"?>\r\n<hostlist MacName=\"" + name +
           "\">\r\n<item></item>\r\n</hostlist>";
}

// Runs velumo-cli on host `at` against the serve whose runtime folder is
// `runtime`: the exit code and what it wrote.
std::pair<int, std::string> runCli(const TestNetwork& net, int at, const std::string& runtime,
                                   std::vector<std::string> args) {
    TempDir home;
    CliProcess cli(std::move(args), home.str(), {"XDG_RUNTIME_DIR=" + runtime}, net.wrapper(at));
    const int code = cli.wait(20000);
    std::string out;
    for (const std::string& line : cli.lines())
        out += line + "\n";
    return {code, out + cli.stderrText()};
}

TEST(DiscoveryNetwork, ThreeHostsFindEachOther) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 3);
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 1; i <= 3; ++i)
        hosts.push_back(std::make_unique<Host>(net, i));
    const long took = startAndMeet(hosts, 10000);
    for (auto& h : hosts)
        for (auto& other : hosts)
            if (h != other) {
                EXPECT_TRUE(h->printedAny(online(*other))) << h->address() << ":\n"
                                                           << h->output();
            }
    ASSERT_GE(took, 0);
    std::printf("three hosts saw each other %ld ms after the last one listened\n", took);
    // Each meets each other once: no host is online twice.
    for (auto& h : hosts)
        for (auto& other : hosts)
            if (h != other) {
                EXPECT_FALSE(h->printed(online(*other), 2, 0)) << h->output();
            }
    for (auto& h : hosts)
        h->stop();
}

// The commands that ask the running serve for its hosts: the list, a send
// and a text message to a host by its name, and names that name nobody or
// several hosts.
TEST(DiscoveryNetwork, HostsSendAndMessageByNameAskTheRunningServe) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 3);
    Host a(net, 1), b(net, 2), c(net, 3);
    const char* names[] = {"lab-a", "机房-b", "机房-b"};
    Host* hosts[] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i)
        hosts[i]->writeFile("HostList.xml", toGb18030(hostListNamed(names[i])));
    for (Host* h : hosts)
        h->start();
    for (Host* other : {&b, &c})
        ASSERT_TRUE(a.printed("host online: 机房-b at " + other->address(), 1, 10000)) << a.output();

    TempDir home;
    const auto run = [&](std::vector<std::string> args) { return runCli(net, 1, a.runtime(), std::move(args)); };

    const auto [listed, listText] = run({"hosts", "--json"});
    ASSERT_EQ(listed, 0) << listText;
    Json::Value list;
    ASSERT_TRUE(Json::Reader().parse(listText.substr(0, listText.find('\n')), list)) << listText;
    ASSERT_EQ(list.size(), 2u) << listText;
    std::set<std::string> addresses;
    for (const Json::Value& h : list) {
        EXPECT_EQ(h["name"].asString(), "机房-b");
        EXPECT_TRUE(h["online"].asBool());
        EXPECT_EQ(h["protocol"].asString(), "1.70");
        addresses.insert(h["address"].asString());
    }
    EXPECT_EQ(addresses, (std::set<std::string>{b.address(), c.address()}));
    const auto [plain, plainText] = run({"hosts"});
    EXPECT_EQ(plain, 0);
    const std::regex row("(^|\n)机房-b +" + std::regex_replace(b.address(), std::regex("\\."), "\\.") +
                         " +online +protocol 1\\.70\n");
    EXPECT_TRUE(std::regex_search(plainText, row)) << plainText;

    // Two online hosts of one name, and a name nobody has: usage errors
    // that list the candidates.
    const std::string file = home.write("note.txt", "by name").string();
    const auto [twice, twiceText] = run({"send", "机房-b", file});
    EXPECT_EQ(twice, 2);
    EXPECT_NE(twiceText.find("several hosts"), std::string::npos) << twiceText;
    EXPECT_NE(twiceText.find(c.address()), std::string::npos) << twiceText;
    const auto [nobody, nobodyText] = run({"message", "nobody", "hi"});
    EXPECT_EQ(nobody, 2);
    EXPECT_NE(nobodyText.find("机房-b  " + b.address()), std::string::npos) << nobodyText;

    // Once c is gone, the name is b's alone.
    c.stop();
    ASSERT_TRUE(a.printed("host offline: 机房-b at " + c.address(), 1, 15000)) << a.output();
    const auto [sent, sentText] = run({"send", "机房-b", file});
    EXPECT_EQ(sent, 0) << sentText;
    EXPECT_TRUE(b.printed("finished task", 1, 5000)) << b.output();
    const auto [told, toldText] = run({"message", "机房-b", "你好,", "world"});
    EXPECT_EQ(told, 0) << toldText;
    EXPECT_TRUE(b.printed("message from " + a.address() + ": 你好, world", 1, 5000)) << b.output();
    for (Host* h : {&a, &b})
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
    const HostRecord own = test::makeOwnHost(
        guid, "renamed-b", {.workGroup = "未分组", .eGuid = eguid, .version = test::kThisVersion});
    const HostRecordImage image = encodeRecord(own);
    ASSERT_TRUE(publishUserRecord(b.runtime() + "/velumo", "VELUMOT_pipe_changeuserlist", image,
                                  kUserRecordTrailer, recordPublishRetry(kOptionsPublishAttempts))
                    .sent);
    const auto renamedAt = Clock::now();
    const std::string renamed = "host renamed: root -> renamed-b at " + b.address();
    EXPECT_TRUE(a.printed(renamed, 1, 2000)) << a.output();
    EXPECT_TRUE(c.printed(renamed, 1, 2000)) << c.output();
    std::printf("rename seen on both others %ld ms after it was published\n", msSince(renamedAt));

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

// Keeps the user-record pipe of the serve whose runtime folder is `runtime`
// busy, as a crowd of publishers would: one client after another opens it
// and sends nothing, each held until the server's read gives up, the next
// one waiting at once for the pipe to come back.
class PipeHolder {
public:
    explicit PipeHolder(const std::string& runtime) {
        thread_ = std::thread([this, folder = runtime + "/velumo"] {
            std::unique_ptr<MessagePipe> held;
            while (!stop_.load()) {
                auto next = std::make_unique<MessagePipe>(folder);
                if (next->open("VELUMOT_pipe_changeuserlist", MessagePipe::kAccessWrite)) {
                    held = std::move(next);
                    ++opens;
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    ~PipeHolder() { release(); }
    void release() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::atomic<int> opens{0};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Goodbyes under load: while a's pipe stays busy for longer than a notice
// used to be retried (10 s), b stops; its goodbye waits for the pipe and
// takes b offline once the pipe serves again, long before a refresh round
// would find b gone.
TEST(DiscoveryNetwork, AGoodbyeWaitsForABusyPipeAndIsNotLost) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 2);
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 1; i <= 2; ++i)
        hosts.push_back(std::make_unique<Host>(net, i));
    ASSERT_GE(startAndMeet(hosts, 10000), 0);
    Host& a = *hosts[0];
    Host& b = *hosts[1];

    PipeHolder holder(a.runtime());
    for (int i = 0; i < 200 && holder.opens.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(holder.opens.load(), 0) << "the pipe was never held";
    b.stop();
    std::this_thread::sleep_for(std::chrono::seconds(12));
    EXPECT_FALSE(a.printedAny(offline(b))) << "the pipe was not held: " << a.output();
    holder.release();
    const auto released = Clock::now();
    EXPECT_TRUE(a.printed(offline(b), 1, 5000)) << a.output();
    std::printf("goodbye taken %ld ms after the pipe served again\n", msSince(released));
    a.stop();
}

TEST(DiscoveryNetwork, WithoutScanOrAnnounceOnlyHostsThatCallAreFound) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 3);
    Host a(net, 1), b(net, 2), c(net, 3);
    for (Host* h : {&a, &b, &c})
        h->writeFile("config.ini", "[discovery]\nscan=0\nannounce=0\n");
    a.start();
    const auto [guid, eguid] = a.identity();
    ASSERT_FALSE(guid.empty());
    // b knows a from an earlier run; c knows nobody.
    b.writeFile("HostList.xml",
                "<?xml version=\"1.0\" encoding=\"gbk\"?>\r\n<hostlist MacName=\"root\">\r\n<item>\r\n"
                "\t<cHostName>root</cHostName>\r\n\t<cHostIp>" +
                    a.address() + "</cHostIp>\r\n"
                                  "\t<cWorkGroup>g</cWorkGroup>\r\n\t<cGuid>" +
                    guid + "</cGuid>\r\n"
                           "\t<bVerType>1</bVerType>\r\n\t<bVerMain>1</bVerMain>\r\n\t<bVerSec>70</bVerSec>\r\n"
                           "\t<eGuid>" +
                    eguid + "</eGuid>\r\n</item>\r\n</hostlist>");
    c.start();
    b.start();
    EXPECT_TRUE(a.printed(online(b), 1, 5000)) << a.output();
    EXPECT_TRUE(b.printed(online(a), 1, 5000)) << b.output();
    // With a sweep or an announce, c would have been found by now (see
    // above: about a second); without them nobody calls it and it calls
    // nobody.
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
    // Without its announce, only the others' later sweeps can find c.
    c.writeFile("config.ini", "[discovery]\nscan=0\nannounce=0\n");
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
    // Each one's second pass begins 15 to 27 s after its first, at a time
    // of its own.
    const auto left = [&] { return std::max(0, 35000 - static_cast<int>(msSince(late))); };
    EXPECT_TRUE(a.printed(online(c), 1, left())) << a.output();
    EXPECT_TRUE(b.printed(online(c), 1, left())) << b.output();
    EXPECT_TRUE(c.printed(online(a), 1, 5000)) << c.output();
    EXPECT_TRUE(c.printed(online(b), 1, 5000)) << c.output();
    EXPECT_TRUE(a.debugSaid("sweep pass 2 done", 15000)) << a.debugText();
    EXPECT_TRUE(b.debugSaid("sweep pass 2 done", 15000)) << b.debugText();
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

// Hosts far apart on a /16: no sweep of the part nearest the own address
// reaches the others, so they meet through the announce datagrams, or, on a
// network that filters them, through what the neighbour tables know.
struct FarApartCase {
    const char* name;
    bool datagramsBlocked;
};

class FarApartOnASlash16 : public ::testing::TestWithParam<FarApartCase> {};

TEST_P(FarApartOnASlash16, AllSeeAllWithinTwentySeconds) {
    const std::vector<std::string> addresses{"10.213.3.7", "10.213.141.20", "10.213.250.9"};
    TestNetwork net(addresses, 16);
    if (!net.ok())
        GTEST_SKIP() << "no test network: " << net.why();
    if (GetParam().datagramsBlocked) {
        for (int i = 1; i <= 3; ++i)
            if (!net.firewall(i, 0, 8683))
                GTEST_SKIP() << net.why();
        // The hosts have talked before (a share, a printer, a ping): each
        // one's neighbour table knows the others.
        for (auto [from, to] : {std::pair{1, 2}, {1, 3}, {2, 3}})
            net.exec(from, {"bash", "-c", "exec 3<>/dev/tcp/" + addresses[to - 1] + "/9"});
    }
    std::vector<std::unique_ptr<Host>> hosts;
    for (int i = 1; i <= 3; ++i)
        hosts.push_back(std::make_unique<Host>(net, i));
    const auto began = Clock::now();
    for (auto& h : hosts)
        h->start();
    const long took = meet(hosts, began, 20000);
    EXPECT_GE(took, 0);
    std::printf("three hosts far apart on a /16 (%s) saw each other %ld ms after the first start\n",
                GetParam().name, took);
    for (auto& h : hosts)
        h->stop();
}

INSTANTIATE_TEST_SUITE_P(DiscoveryNetwork, FarApartOnASlash16,
                         ::testing::Values(FarApartCase{"announced", false},
                                           FarApartCase{"datagramsFiltered", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DiscoveryNetwork, ARecordWithOurIdentityFromAnotherHostChangesNothing) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 2);
    Host a(net, 1);
    a.writeFile("config.ini", "[discovery]\nscan=0\n");
    a.start();
    const auto [guid, eguid] = a.identity();
    ASSERT_FALSE(guid.empty());
    const std::string identity = eguid.empty() ? guid : guid + "__" + eguid;

    // Host 2 claims to be a: in a text message, in a counter sync that
    // carries a whole record, and in a record swap.
    const std::string answer = exchangeFrom(net, 2, a.address(), infoMessage(identity, "IMPOSTOR"));
    ASSERT_NE(answer, "");
    EXPECT_NE(answer.find("\nN:root\n"), std::string::npos) << answer;
    HostRecord claim = claimOf(guid, eguid, "IMPOSTOR", 9);
    claim.cHostIp = net.address(2);
    exchangeFrom(net, 2, a.address(), syncWithRecord(claim));
    exchangeFrom(net, 2, a.address(), std::string("\xd8\x2b\x00\x00", 4) + recordBytes(claim));

    // Had any of them been taken, the next info answer would carry it.
    a.printed(kNeverPrinted, 1, 1500);
    const std::string after = exchangeFrom(net, 2, a.address(), infoMessage("M_SOMEONE_ELSE", "peer"));
    EXPECT_NE(after.find("\nN:root\n"), std::string::npos) << after;
    EXPECT_FALSE(a.printedAny("IMPOSTOR")) << a.output();
    a.stop();
    const std::string file = test::readFile(a.dataFolder() + "/HostList.xml");
    EXPECT_EQ(file.find("IMPOSTOR"), std::string::npos) << file;
    EXPECT_NE(file.find("MacName=\"root\""), std::string::npos) << file;
}

// Host 2 claims to be c, whose identity it learnt from c itself: a is not
// fooled while c still answers at its address, and a send to c by name
// reaches c. When c's address really changes (a renewed lease), a follows
// it within seconds.
TEST(DiscoveryNetwork, AClaimedIdentityMovesAHostOnlyOnceItsOldAddressIsSilent) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 3);
    Host a(net, 1, {"serve"}, {"VELUMO_DEBUG=1"}), c(net, 3);
    c.writeFile("HostList.xml", hostListNamed("lab-c"));
    a.start();
    c.start();
    ASSERT_TRUE(a.printed("host online: lab-c at " + c.address(), 1, 10000)) << a.output();
    const std::string told = exchangeFrom(net, 2, c.address(), infoMessage("M_ATTACKER", "attacker"));
    const std::smatch identity = [&] {
        std::smatch m;
        std::regex_search(told, m, std::regex("G:([^\n]*)\n"));
        return m;
    }();
    ASSERT_FALSE(identity.empty()) << told;
    const auto [guid, eguid] = c.identity();
    ASSERT_EQ(identity[1].str(), eguid.empty() ? guid : guid + "__" + eguid);

    // The claim, as a text message and as a counter sync with a record.
    ASSERT_NE(exchangeFrom(net, 2, a.address(), infoMessage(identity[1].str(), "lab-c")), "");
    exchangeFrom(net, 2, a.address(), syncWithRecord(claimOf(guid, eguid, "lab-c", 77)));
    EXPECT_TRUE(a.debugSaid("host move refused: " + identity[1].str() + " still answers at " + c.address(), 5000))
        << a.debugText();
    a.printed(kNeverPrinted, 1, 1000);
    EXPECT_FALSE(a.printedAny("host moved")) << a.output();

    TempDir files;
    const std::string secret = files.write("secret.txt", "for c only").string();
    const auto [sent, sentText] = runCli(net, 1, a.runtime(), {"send", "lab-c", secret});
    EXPECT_EQ(sent, 0) << sentText;
    EXPECT_TRUE(c.printed("finished task", 1, 5000)) << c.output();

    // A real move: c's address changes under the running instance.
    std::string moved = c.address();
    moved = moved.substr(0, moved.rfind('.') + 1) + std::to_string(std::stoi(moved.substr(moved.rfind('.') + 1)) + 6);
    ASSERT_EQ(net.exec(3, {"ip", "addr", "del", c.address() + "/28", "dev", "eth0"}).exitCode, 0);
    ASSERT_EQ(net.exec(3, {"ip", "addr", "add", moved + "/28", "dev", "eth0"}).exitCode, 0);
    const auto renewed = Clock::now();
    EXPECT_TRUE(a.printed("host moved: lab-c from " + c.address() + " to " + moved, 1, 20000)) << a.output();
    std::printf("a host whose address changed was followed %ld ms later\n", msSince(renewed));
    const auto [again, againText] = runCli(net, 1, a.runtime(), {"send", "lab-c", secret});
    EXPECT_EQ(again, 0) << againText;
    EXPECT_TRUE(c.printed("finished task", 2, 5000)) << c.output();
    c.stop();
    a.stop();
}

// Two machines with one identity (a cloned machine): each says so once, and
// the identity= setting gives one of them an identity of its own, after
// which they meet.
TEST(DiscoveryNetwork, AMachineWithOurIdentityIsNamedOnceUntilOneGetsANewIdentity) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 2);
    Host a(net, 1), b(net, 2);
    for (Host* h : {&a, &b})
        h->writeFile("config.ini", "[discovery]\nidentity=M_CLONED\n");
    a.start();
    b.start();
    const std::string said = "another machine at " + b.address() + " has this machine's identity";
    EXPECT_TRUE(a.debugSaid(said, 10000)) << a.stderrText();
    EXPECT_TRUE(b.debugSaid("another machine at " + a.address() + " has this machine's identity", 10000))
        << b.stderrText();
    EXPECT_NE(a.stderrText().find("identity=<a name no other machine uses>"), std::string::npos) << a.stderrText();
    EXPECT_FALSE(a.printedAny("host online")) << a.output();
    // More announces and sweeps meet the clone again; it is not said again.
    a.printed(kNeverPrinted, 1, 3000);
    const std::string text = a.stderrText();
    EXPECT_EQ(text.find(said), text.rfind(said)) << text;

    b.stop();
    b.writeFile("config.ini", "[discovery]\nidentity=M_CLONE_TWO\n");
    b.start();
    EXPECT_TRUE(a.printed(online(b), 1, 10000)) << a.output();
    EXPECT_TRUE(b.printed(online(a), 1, 10000)) << b.output();
    EXPECT_EQ(b.identity().first, "M_CLONE_TWO") << test::readFile(b.dataFolder() + "/HostList.xml");
    a.stop();
    b.stop();
}

TEST(DiscoveryNetwork, ServeJsonPrintsOnlyJsonWhilePeersMeetMoveAndConnectsFail) {
    // Two instances sweep a /28 where all but one address fail to connect
    // (refused or unanswered), with the debug output on; a third host moves
    // a peer from one address to another. Standard output stays JSON.
    VELUMO_REQUIRE_TEST_NETWORK(net, 4);
    Host a(net, 1, {"serve", "--json"}, {"VELUMO_DEBUG=1"});
    Host b(net, 2, {"serve", "--json"}, {"VELUMO_DEBUG=1"});
    a.start();
    b.start();
    const std::string bOnline = "\"address\":\"" + b.address() + "\"";
    ASSERT_TRUE(a.printed(bOnline, 1, 10000)) << a.output();
    ASSERT_TRUE(b.printed("\"address\":\"" + a.address() + "\"", 1, 10000)) << b.output();

    InSyncPeer at3(net, 3), at4(net, 4);
    ASSERT_NE(exchangeFrom(net, 3, a.address(), infoMessage("M_WANDERER", "wanderer")), "");
    ASSERT_TRUE(a.printed("\"state\":\"online\"", 2, 5000)) << testing::PrintToString(a.lines());
    ASSERT_NE(exchangeFrom(net, 4, a.address(), infoMessage("M_WANDERER", "wanderer")), "");
    EXPECT_TRUE(a.printed("\"state\":\"moved\"", 1, 3000)) << a.output();
    a.stop();
    b.stop();

    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    bool moved = false;
    for (Host* h : {&a, &b}) {
        ASSERT_FALSE(h->lines().empty());
        for (const std::string& line : h->lines()) {
            Json::Value value;
            std::string errors;
            ASSERT_TRUE(reader->parse(line.data(), line.data() + line.size(), &value, &errors) &&
                        value.isObject())
                << "not a JSON object: " << line;
            if (value["state"] == "moved") {
                moved = true;
                EXPECT_EQ(value["name"], "wanderer");
                EXPECT_EQ(value["previousAddress"], net.address(3));
                EXPECT_EQ(value["address"], net.address(4));
            }
        }
    }
    EXPECT_TRUE(moved);
    // The trace lines went to the debug output.
    EXPECT_NE(a.stderrText().find("*找到 ip:"), std::string::npos) << a.stderrText().substr(0, 2000);
}

TEST(DiscoveryNetwork, HostsThatNeverSweepMeetThroughTheirAnnounce) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 3);
    Host a(net, 1, {"serve"}, {"VELUMO_DEBUG=1"}), b(net, 2), c(net, 3);
    for (Host* h : {&a, &b, &c})
        h->writeFile("config.ini", "[discovery]\nscan=0\n");
    a.start();
    b.start();
    const auto began = Clock::now();
    c.start();
    // Each later start announces itself; the hosts already running probe it.
    for (Host* h : {&a, &b, &c})
        for (Host* other : {&a, &b, &c})
            if (h != other) {
                EXPECT_TRUE(h->printed(online(*other), 1, 4000)) << h->address() << ":\n"
                                                                 << h->output();
            }
    std::printf("three non-sweeping hosts saw each other %ld ms after the last one listened\n", msSince(began));
    // a heard its own broadcasts too, and took none of them.
    const std::string own = "announce: own datagram from " + a.address() + " ignored";
    EXPECT_NE(a.stderrText().find(own), std::string::npos) << a.stderrText();
    EXPECT_EQ(a.stderrText().find("announce from " + a.address()), std::string::npos) << a.stderrText();

    // A goodbye datagram makes the others check with an alive probe: from
    // c, killed without its farewell, it takes c offline; from b, which is
    // still there, it changes nothing.
    const std::string bGuid = b.identity().first;
    const std::string cGuid = c.identity().first;
    c.kill();
    sendDatagramFrom(net, 3, net.address(1), "VLM1 B\nG:" + cGuid + "\n");
    sendDatagramFrom(net, 3, net.address(2), "VLM1 B\nG:" + cGuid + "\n");
    sendDatagramFrom(net, 2, net.address(1), "VLM1 B\nG:" + bGuid + "\n");
    EXPECT_TRUE(a.printed(offline(c), 1, 2000)) << a.output();
    EXPECT_TRUE(b.printed(offline(c), 1, 2000)) << b.output();
    EXPECT_FALSE(a.printedAny(offline(b))) << a.output();
    for (Host* h : {&a, &b})
        h->stop();
}

// Announce datagrams with forged sources, from a raw socket on host 2: from
// an address off the link (routed in through host 2, as through a gateway)
// nothing happens; from a neighbour (host 3) each datagram taken costs one
// connection, one per source per 2 s. Real announces still meet hosts.
TEST(DiscoveryNetwork, ForgedAnnouncesCostOneConnectionAndOnlyFromTheLink) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 3);
    Host a(net, 1, {"serve"}, {"VELUMO_DEBUG=1"});
    a.writeFile("config.ini", "[discovery]\nscan=0\n");
    const std::string offLink = "192.0.2.5";
    ASSERT_EQ(net.exec(2, {"ip", "addr", "add", offLink + "/32", "dev", "eth0"}).exitCode, 0);
    ASSERT_EQ(net.exec(1, {"ip", "route", "add", "192.0.2.0/24", "via", net.address(2)}).exitCode, 0);
    a.start();
    const std::string guid = a.identity().first;
    ASSERT_FALSE(guid.empty());
    auto gateway = std::make_unique<InSyncPeer>(net, 2);
    auto neighbour = std::make_unique<InSyncPeer>(net, 3);
    const int raw = test::socketInNamespace(net.hostNamespace(2), SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(raw, 0);
    struct Case {
        const char* name;
        std::string from;
        std::string bytes;
        int ms;
        InSyncPeer* counted;
        int atLeast;
        int atMost;
    } cases[] = {
        {"off the link", offLink, "VLM1 A\nG:M_FLOOD\n", 1500, gateway.get(), 0, 0},
        {"does not parse", net.address(3), "VLM1 A\nG:M_FLOOD\nextra\n", 700, neighbour.get(), 0, 0},
        // Asked once whether it is a machine with our identity; it is not.
        {"our identity", net.address(3), "VLM1 A\nG:" + guid + "\n", 700, neighbour.get(), 1, 1},
        {"a neighbour", net.address(3), "VLM1 A\nG:M_FLOOD\n", 3000, neighbour.get(), 1, 2},
    };
    for (const Case& c : cases) {
        const int before = c.counted->connections.load();
        int sent = 0;
        for (const auto end = Clock::now() + std::chrono::milliseconds(c.ms); Clock::now() < end;) {
            sent += test::sendForgedDatagram(raw, c.from, a.address(), 8683, c.bytes);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_GT(sent, c.ms / 10) << c.name;
        // The probes land, and the per-source limit lets the next case begin afresh.
        a.printed(kNeverPrinted, 1, 2100);
        const int connections = c.counted->connections.load() - before;
        EXPECT_GE(connections, c.atLeast) << c.name;
        EXPECT_LE(connections, c.atMost) << c.name;
        std::printf("%s: %d connections for %d forged datagrams\n", c.name, connections, sent);
    }
    ::close(raw);
    EXPECT_EQ(a.stderrText().find("has this machine's identity"), std::string::npos);
    EXPECT_NE(a.stderrText().find("from " + offLink + " on eth0 ignored"), std::string::npos);
    EXPECT_FALSE(a.printedAny("host online")) << a.output();

    // A real instance on the neighbour's host is still met by its announce.
    neighbour.reset();
    Host c(net, 3);
    c.writeFile("config.ini", "[discovery]\nscan=0\n");
    c.start();
    EXPECT_TRUE(a.printed(online(c), 1, 4000)) << a.output();
    EXPECT_TRUE(c.printed(online(a), 1, 4000)) << c.output();
    c.stop();
    a.stop();
}

// The announce as a heartbeat: hosts that never sweep meet by it, a host of
// ours killed without a word goes offline once its announces stop (after
// the alive probe fails), and one whose announces a network filters stays
// online as long as it answers that probe.
TEST(DiscoveryNetwork, TheHeartbeatTakesAKilledHostOfflineButNotAFilteredOneThatAnswers) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 3);
    Host a(net, 1), b(net, 2), c(net, 3);
    for (Host* h : {&a, &b, &c})
        h->writeFile("config.ini", "[discovery]\nscan=0\n");
    std::vector<Host*> hosts{&a, &b, &c};
    for (Host* h : hosts)
        h->start();
    for (Host* h : hosts)
        for (Host* other : hosts)
            if (h != other) {
                ASSERT_TRUE(h->printed(online(*other), 1, 10000)) << h->output();
            }
    ASSERT_TRUE(net.dropOutgoing(3, 8683)) << net.why();
    const auto killed = Clock::now();
    b.kill();
    EXPECT_TRUE(a.printed(offline(b), 1, 35000)) << a.output();
    const long noticed = msSince(killed);
    std::printf("a killed host of ours went offline %ld ms after SIGKILL\n", noticed);
    // c has been silent as long, and answered every probe.
    a.printed(kNeverPrinted, 1, std::max(0L, 30000 - noticed));
    EXPECT_FALSE(a.printedAny(offline(c))) << a.output();
    c.stop();
    a.stop();
}

// A peer that never announces (as a Windows peer) and then vanishes (its
// machine is switched off: connects time out) is found by the refresh
// round within its bound: one round of 30 s, the probe's time-out, then
// the one more try.
TEST(DiscoveryNetwork, AVanishedPeerThatNeverAnnouncesIsFoundByTheRefreshRound) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 2);
    Host a(net, 1), quiet(net, 2);
    a.writeFile("config.ini", "[discovery]\nscan=0\n");
    quiet.writeFile("config.ini", "[discovery]\nannounce=0\n");
    a.start();
    quiet.start();
    ASSERT_TRUE(a.printed(online(quiet), 1, 15000)) << a.output();
    ASSERT_EQ(net.exec(2, {"ip", "link", "set", "eth0", "down"}).exitCode, 0);
    const auto gone = Clock::now();
    EXPECT_TRUE(a.printed(offline(quiet), 1, 50000)) << a.output();
    std::printf("a vanished peer without announces went offline %ld ms later\n", msSince(gone));
    a.stop();
    quiet.kill();
}

}  // namespace
}  // namespace velumo
