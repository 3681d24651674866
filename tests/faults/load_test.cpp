// velumo-cli serve under load: more than a thousand idle connections while
// a large file arrives, a burst of connects that may overflow the backlog, a
// descriptor limit that stops accepting for a while, and a host that floods
// the presence service while files are sent from it. The instance must keep
// serving, close what it should, give back its threads and descriptors, and
// keep its host table right.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/presence_client.h"
#include "discovery/presence_messages.h"
#include "faults/load_fixture.h"
#include "platform/stop_signal.h"
#include "platform/worker_thread.h"
#include "support/cli_process.h"
#include "support/private_network.h"
#include "support/test_network.h"
#include "support/temp_dir.h"
#include "transfer/receive_service.h"

namespace velumo {
namespace {

using test::CliProcess;
using test::LoadClock;
using test::ProcStatus;
using test::TempDir;

constexpr std::uint16_t kPort = 8683;
constexpr int kIdleConnections = 1000;
// Enough that the instance's descriptor numbers pass 1024, where anything
// still waiting with select() would write past its set.
constexpr int kHeldConnections = 1100;
constexpr std::size_t kBigFile = 160u << 20;
// Floods come from here, senders from 127.0.0.1: two hosts to the instance.
constexpr const char* kFloodSource = "127.0.0.2";

// Waits until the instance's threads and descriptors are back to at most
// `base` plus `margin`; what it saw last.
// Threads that are done park for WorkerThread::kParkSeconds before they end,
// so every settle allows that on top of `timeoutMs`.
ProcStatus settleTo(pid_t pid, const ProcStatus& base, int margin, int timeoutMs) {
    const auto deadline = LoadClock::now() + std::chrono::milliseconds(timeoutMs) +
                          std::chrono::seconds(WorkerThread::kParkSeconds);
    ProcStatus s = test::procStatus(pid);
    while ((s.threads > base.threads + margin || s.fds > base.fds + margin) && LoadClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s = test::procStatus(pid);
    }
    return s;
}

// Opens `n` idle connections a few at a time, each few as soon as the
// instance has taken the ones before (it starts a thread for each). Of a
// burst larger than its listen backlog the kernel completes most handshakes
// on this side only, with SYN cookies, and the instance never sees them. False when the instance stops taking connections.
bool openHeld(test::IdleConnections& idle, pid_t pid, int baseThreads, int n) {
    constexpr int kBatch = 4;
    for (int opened = 0; opened < n;) {
        const int k = std::min(kBatch, n - opened);
        if (idle.open("127.0.0.1", kPort, k) != k)
            return false;
        opened += k;
        const auto deadline = LoadClock::now() + std::chrono::seconds(2);
        while (test::threadCount(pid) - baseThreads + idle.closedCount() < opened) {
            if (LoadClock::now() > deadline)
                return false;
            idle.pump(0);
        }
    }
    return true;
}

// How long the idle connections lived. The instance accepted each one after
// its connect was called and before its completion was seen here, so the
// lower bound counts from the call and the upper one from the completion.
struct CloseDelays {
    int connected = 0;
    int closed = 0;
    long shortestMs = -1;  // connect called to end of stream
    long longestMs = -1;   // connect seen complete to end of stream
    long medianMs = -1;
    long lastConnectMs = 0;
};

CloseDelays closeDelays(const test::IdleConnections& idle, LoadClock::time_point began) {
    CloseDelays d;
    std::vector<long> fromCall, fromCompletion;
    for (const auto& c : idle.conns()) {
        if (!c.connected)
            continue;
        ++d.connected;
        d.lastConnectMs = std::max(d.lastConnectMs, test::msBetween(began, c.connectedAt));
        if (c.closed) {
            ++d.closed;
            fromCall.push_back(test::msBetween(c.startedAt, c.closedAt));
            fromCompletion.push_back(test::msBetween(c.connectedAt, c.closedAt));
        }
    }
    if (!fromCall.empty()) {
        std::sort(fromCall.begin(), fromCall.end());
        std::sort(fromCompletion.begin(), fromCompletion.end());
        d.shortestMs = fromCall.front();
        d.longestMs = fromCompletion.back();
        d.medianMs = fromCompletion[fromCompletion.size() / 2];
    }
    return d;
}

void expectClosedAfterTwoSeconds(const CloseDelays& d) {
    EXPECT_GE(d.shortestMs, 1950) << "an idle connection was closed before its 2 s";
    EXPECT_LE(d.longestMs, 6000) << "an idle connection was left open too long";
}

class ConnectionFlood : public test::ServeFixture {
protected:
    void SetUp() override {
        VELUMO_REQUIRE_PRIVATE_NETWORK();
        // The instance inherits this limit: the held connections and the
        // transfers must fit in it, or accept would fail for want of
        // descriptors.
        limit = test::raiseOpenFileLimit(4096);
        ServeFixture::SetUp();
    }

    // Whether this process may open `n` connections and more.
    bool mayOpen(int n) const { return limit >= static_cast<rlim_t>(n + 256); }

    // Starts the instance; with `ownLimit` its open-file limit is that.
    void startServe(rlim_t ownLimit = 0) {
        // Discovery has started its threads once it listens and a moment passed.
        ServeFixture::startServe(ownLimit ? test::openFileLimitWrapper(ownLimit) : std::vector<std::string>{});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    rlim_t limit = 0;
};

TEST_F(ConnectionFlood, ElevenHundredIdleConnectionsWhileALargeFileArrives) {
    if (!mayOpen(kHeldConnections))
        GTEST_SKIP() << "the open-file limit " << limit << " cannot be raised";
    ASSERT_NO_FATAL_FAILURE(startServe());
    const std::string big = test::payload(kBigFile, 0x5eed);
    const ProcStatus before = test::procStatus(pid);
    ASSERT_GT(before.threads, 0);

    test::IdleConnections idle;
    const auto began = LoadClock::now();
    ASSERT_TRUE(openHeld(idle, pid, before.threads, kHeldConnections))
        << "the instance stopped taking connections after " << idle.conns().size();
    const long openedMs = test::msBetween(began, LoadClock::now());
    auto send = startSend("big.bin", big);

    ProcStatus peak;
    int peakOpen = 0;
    int openAtArrival = -1;
    idle.watch(8000, [&] {
        const ProcStatus s = test::procStatus(pid);
        peak.threads = std::max(peak.threads, s.threads);
        peak.rssKb = std::max(peak.rssKb, s.rssKb);
        peak.hwmKb = std::max(peak.hwmKb, s.hwmKb);
        peak.fds = std::max(peak.fds, s.fds);
        peakOpen = std::max(peakOpen, idle.openNow());
        if (openAtArrival < 0 && !test::finishedPath(*serve, "big.bin", 1).empty())
            openAtArrival = idle.openNow();
        return true;
    });
    // The file arrived whole while the connections were open.
    expectArrived(*send, "big.bin", big);

    // Every idle connection was closed by the instance about 2 s after it
    // was made.
    const CloseDelays d = closeDelays(idle, began);
    EXPECT_EQ(d.connected, kHeldConnections);
    EXPECT_EQ(d.closed, d.connected) << idle.pending() << " connections were never closed";
    expectClosedAfterTwoSeconds(d);

    // Threads and descriptors of the connections are given back.
    const ProcStatus after = settleTo(pid, before, 2, 5000);
    EXPECT_LE(after.threads, before.threads + 2) << "threads left behind";
    EXPECT_LE(after.fds, before.fds + 2) << "descriptors left behind";
    // A thread per connection costs some stack; a thousand and more must not
    // cost the instance hundreds of MiB.
    EXPECT_LT(peak.rssKb, 256 * 1024) << "resident memory ran away";
    EXPECT_LT(after.rssKb, before.rssKb + 128 * 1024);

    // And it keeps serving.
    const std::string small = test::payload(1 << 20, 7);
    auto again = startSend("small.bin", small);
    expectArrived(*again, "small.bin", small);

    char figures[640];
    std::snprintf(figures, sizeof figures,
                  "held idle flood: %d connections opened in %ld ms (%d open at once at the peak, %d when the "
                  "file had arrived); "
                  "closed by the instance after %ld..%ld ms (median %ld); "
                  "instance threads %d -> peak %d -> %d, descriptors %d -> peak %d -> %d, "
                  "VmRSS %ld -> peak %ld -> %ld KiB, VmHWM %ld KiB; file limit %llu",
                  d.connected, openedMs, peakOpen, openAtArrival, d.shortestMs, d.longestMs, d.medianMs, before.threads,
                  peak.threads, after.threads, before.fds, peak.fds, after.fds, before.rssKb, peak.rssKb,
                  after.rssKb, std::max(peak.hwmKb, after.hwmKb), static_cast<unsigned long long>(limit));
    std::printf("%s\n", figures);
    RecordProperty("peak_threads", peak.threads);
    RecordProperty("peak_rss_kib", static_cast<int>(peak.rssKb));
    RecordProperty("peak_hwm_kib", static_cast<int>(std::max(peak.hwmKb, after.hwmKb)));
    RecordProperty("idle_close_max_ms", static_cast<int>(d.longestMs));
}

TEST_F(ConnectionFlood, ABurstOfAThousandConnectsLeavesTheInstanceServing) {
    if (!mayOpen(kIdleConnections))
        GTEST_SKIP() << "the open-file limit " << limit << " cannot be raised";
    ASSERT_NO_FATAL_FAILURE(startServe());
    const ProcStatus before = test::procStatus(pid);
    const std::string file = test::payload(16u << 20, 0xb0057);
    const long overflowsBefore = test::tcpExtCounter("ListenOverflows");
    const long cookiesBefore = test::tcpExtCounter("SyncookiesSent");

    // All at once from another host, with a transfer in the middle of them:
    // whether or not the backlog overflows (net.core.somaxconn caps it), the
    // sender's connections must get through all the same.
    test::IdleConnections idle;
    const auto began = LoadClock::now();
    ASSERT_EQ(idle.open("127.0.0.1", kPort, kIdleConnections, kFloodSource), kIdleConnections);
    auto send = startSend("burst.bin", file);
    ProcStatus peak;
    auto calmSince = LoadClock::now();
    idle.watch(12000, [&] {
        const ProcStatus s = test::procStatus(pid);
        peak.threads = std::max(peak.threads, s.threads);
        peak.rssKb = std::max(peak.rssKb, s.rssKb);
        if (s.threads > before.threads + 2)
            calmSince = LoadClock::now();
        // The rest were never handed to the instance; the kernel's retries
        // of dropped handshakes are over after 3 s.
        return test::msBetween(began, LoadClock::now()) < 3500 || test::msBetween(calmSince, LoadClock::now()) < 1500;
    });
    const long watchedMs = test::msBetween(began, LoadClock::now());
    expectArrived(*send, "burst.bin", file);

    // What the instance took, it closed: beyond the host's bounds at once,
    // the others not before their 2 s (when it accepted them is not seen
    // from here: a handshake the kernel finished late makes one look older);
    // then it is back where it was.
    const CloseDelays d = closeDelays(idle, began);
    EXPECT_GT(d.closed, 0);
    const PeerBounds bounds = ReceiveService::kPeerBounds;
    int refusedAtOnce = 0;
    for (const auto& c : idle.conns())
        refusedAtOnce += c.closed && test::msBetween(c.startedAt, c.closedAt) < 1950;
    EXPECT_GE(d.closed - refusedAtOnce, bounds.served) << "the host was not served its share";
    EXPECT_LE(peak.threads, before.threads + bounds.served + 4) << "threads beyond the host's bounds";
    const ProcStatus after = settleTo(pid, before, 2, 5000);
    EXPECT_LE(after.threads, before.threads + 2) << "threads left behind";
    EXPECT_LE(after.fds, before.fds + 2) << "descriptors left behind";

    std::printf("burst of %d connects from one host: the instance took %d (peak threads %d, VmRSS %ld KiB) and "
                "closed them after %ld..%ld ms, %d of them at once beyond the host's bounds; %d were completed "
                "on this side only (listen overflows %ld, SYN cookies %ld); "
                "16 MiB file from another host arrived whole; watched %ld ms\n",
                kIdleConnections, d.closed, peak.threads, peak.rssKb, d.shortestMs, d.longestMs, refusedAtOnce,
                d.connected - d.closed,
                test::tcpExtCounter("ListenOverflows") - overflowsBefore,
                test::tcpExtCounter("SyncookiesSent") - cookiesBefore, watchedMs);
    RecordProperty("burst_taken", d.closed);
}

TEST_F(ConnectionFlood, WhenDescriptorsRunOutNewConnectionsAreRefusedAndServingResumes) {
    // The instance runs out of descriptors after about 110 connections: it
    // keeps the ones it has, closes those it cannot take at once rather than
    // leaving them in its queue, says so once, must not spin meanwhile, and
    // takes a transfer again once the held ones are gone.
    ASSERT_NO_FATAL_FAILURE(startServe(128));
    const ProcStatus before = test::procStatus(pid);
    const long cpuBefore = test::cpuMs(pid);
    const std::string file = test::payload(4u << 20, 0xfd);

    test::IdleConnections idle;
    // Three bytes of a command code: each connection the instance takes stays
    // with it until its record's time-out, however slowly the rest arrive.
    idle.sendOnConnect(std::string("\x02\x00\x00", 3));
    const auto began = LoadClock::now();
    for (int opened = 0; opened < 300; opened += 4) {
        ASSERT_EQ(idle.open("127.0.0.1", kPort, 4), 4);
        idle.pump(2);
    }
    int peakFds = 0;
    // A sender that comes while the limit holds is answered, one way or
    // the other, instead of waiting in the queue.
    auto starved = startSend("starved.bin", file);
    idle.watch(8000, [&] {
        peakFds = std::max(peakFds, test::procStatus(pid).fds);
        return true;
    });
    EXPECT_NE(starved->wait(10000), -1) << "the sender was left waiting";
    const long cpu = test::cpuMs(pid) - cpuBefore;
    const CloseDelays d = closeDelays(idle, began);
    int refusedAtOnce = 0;
    for (const auto& c : idle.conns())
        refusedAtOnce += c.closed && test::msBetween(c.connectedAt, c.closedAt) < 1000;
    idle.closeAll();
    const ProcStatus after = settleTo(pid, before, 2, 5000);
    EXPECT_GE(peakFds, 120) << "the limit was never reached";
    // (Connections the kernel completed while the queue was full reach the
    // instance only later, so not every refusal shows as one at once here.)
    EXPECT_GE(refusedAtOnce, 5) << "connections beyond the limit were left waiting";
    EXPECT_LT(cpu, 1500) << "the instance spun while it could not accept";
    EXPECT_LE(after.threads, before.threads + 2) << "threads left behind";
    EXPECT_LE(after.fds, before.fds + 2) << "descriptors left behind";
    const std::string err = serve->stderrText();
    EXPECT_EQ(err.find("Too many open connections"), err.rfind("Too many open connections")) << "said more than once: " << err;
    EXPECT_NE(err.find("Too many open connections"), std::string::npos) << err;

    // Serving goes on as before.
    const std::string small = test::payload(1 << 20, 0x5a11);
    auto again = startSend("after-starved.bin", small);
    expectArrived(*again, "after-starved.bin", small);
    std::printf("descriptor limit 128: %d descriptors at the peak, %d idle connections closed (%d refused at "
                "once, %ld..%ld ms), %ld ms of CPU meanwhile\n",
                peakFds, d.closed, refusedAtOnce, d.shortestMs, d.longestMs, cpu);
}

// --- A presence flood from one host -------------------------------------

constexpr int kFloodWorkers = 8;
constexpr auto kFloodTime = std::chrono::seconds(30);
// Each worker starts at most one exchange per period.
constexpr auto kFloodPeriod = std::chrono::milliseconds(5);

// What the flood needs to know, the same for every worker.
struct FloodTarget {
    std::string address;       // the instance
    PresenceContext peer;      // speaks as the peer of host 2
    HostItem own;              // the peer's own record
    std::string hostIdentity;  // the instance's identity key, from its answer
    std::uint8_t hostCounter = 0;
    const StopSignal* stop = nullptr;
};

// One kind of exchange: empty when it went as the protocol says, else what
// went wrong.
struct FloodKind {
    const char* name;
    std::function<std::string(const FloodTarget&)> run;
};

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < 24; ++i) {
        out += digits[static_cast<unsigned char>(bytes[i]) >> 4];
        out += digits[static_cast<unsigned char>(bytes[i]) & 15];
    }
    return out + (bytes.size() > 24 ? "..." : "");
}

// A message after which the instance must close without a byte.
FloodKind silentlyClosed(const char* name, std::string bytes, bool endWriting = false) {
    return {name, [bytes = std::move(bytes), endWriting](const FloodTarget& t) -> std::string {
                test::RawConn c(t.address, kPort, 5000);
                if (!c.connected())
                    return "no connection";
                if (!c.send(bytes))
                    return "not sent";
                if (endWriting)
                    c.endWriting();
                const test::Received r = c.rest(3000);
                if (!r.closed)
                    return "not closed";
                return r.bytes.empty() ? "" : "answered " + hex(r.bytes);
            }};
}

// A binary exchange that offers a record without an identity: it is
// answered, and must never enter the host table.
FloodKind anonymousRecord(const char* name, std::int32_t code) {
    return {name, [code](const FloodTarget& t) -> std::string {
                test::RawConn c(t.address, kPort, 5000);
                if (!c.connected())
                    return "no connection";
                const HostRecord anonymous;
                const std::uint8_t claimed = static_cast<std::uint8_t>(t.own.bChangeCount + 1);
                if (code == presence::kSyncRequest) {
                    SyncHeader header = SyncHeader::of(t.own, code, 0);
                    header.ownCounter = claimed;  // not what the instance holds: it reads our record
                    const auto image = header.encode();
                    if (!c.send(std::string(reinterpret_cast<const char*>(image.data()), image.size())))
                        return "not sent";
                    const std::string answer = c.read(presence::kSyncHeaderSize, 3000);
                    if (answer.size() != presence::kSyncHeaderSize || answer.substr(0, 4) != test::int32Bytes(presence::kAccepted))
                        return "answer " + hex(answer);
                    if (static_cast<std::uint8_t>(answer[7]) != claimed && !c.send(test::recordBytes(anonymous)))
                        return "record not sent";
                } else {
                    if (!c.send(test::int32Bytes(code)))
                        return "not sent";
                    const std::string answer = c.read(4 + kHostRecordSize, 3000);
                    if (answer.size() != 4 + kHostRecordSize || answer.substr(0, 4) != test::int32Bytes(presence::kAccepted))
                        return "answer " + hex(answer);
                    if (!c.send(test::recordBytes(anonymous)))
                        return "record not sent";
                }
                return c.rest(3000).closed ? "" : "not closed";
            }};
}

std::vector<FloodKind> floodKinds() {
    using namespace std::string_literals;
    std::vector<FloodKind> kinds;
    // The peer announcing itself, as text and through each exchange the
    // probes use.
    kinds.push_back({"info message", [](const FloodTarget& t) -> std::string {
                         test::RawConn c(t.address, kPort, 5000);
                         if (!c.connected() || !c.send(buildInfoMessage(t.own)))
                             return "not sent";
                         const test::Received r = c.rest(3000);
                         const TextMessage m = TextMessage::parse(r.bytes);
                         if (!endsTextMessage(r.bytes) || m.value("G") != t.hostIdentity)
                             return "answer " + hex(r.bytes);
                         return "";
                     }});
    kinds.push_back({"info exchange", [](const FloodTarget& t) -> std::string {
                         const int r = infoExchange(t.peer, t.address, t.stop, 5);
                         return r == info_result::kDone ? "" : "result " + std::to_string(r);
                     }});
    kinds.push_back({"counter sync", [](const FloodTarget& t) -> std::string {
                         HostRecord buffer = t.own;
                         const int r = counterSync(t.peer, buffer, 5, t.address, t.stop);
                         return r == sync_result::kInSync || r == sync_result::kReceived ? ""
                                                                                         : "result " + std::to_string(r);
                     }});
    kinds.push_back({"record swap", [](const FloodTarget& t) -> std::string {
                         HostRecord buffer = t.own;
                         if (!recordSwap(t.peer, buffer, 5, t.address, t.stop))
                             return "no record";
                         return identityKey(buffer) == t.hostIdentity ? "" : "record of " + identityKey(buffer);
                     }});
    kinds.push_back({"alive probe", [](const FloodTarget& t) -> std::string {
                         const int r = aliveProbe(t.peer, t.address, t.stop);
                         return r == presence::kAlive ? "" : "answer " + std::to_string(r);
                     }});
    kinds.push_back({"service probe", [](const FloodTarget& t) -> std::string {
                         return serviceProbe(t.peer, t.address, t.stop) ? "" : "no answer";
                     }});
    kinds.push_back({"counter check", [](const FloodTarget& t) -> std::string {
                         test::RawConn c(t.address, kPort, 5000);
                         if (!c.connected() || !c.send(buildCounterCheck(t.own.bChangeCount, t.hostCounter)))
                             return "not sent";
                         const test::Received r = c.rest(3000);
                         return r.bytes == "1" || r.bytes == "0" ? "" : "answer " + hex(r.bytes);
                     }});
    kinds.push_back(silentlyClosed("offline notice", "_:0\0"s));
    // Malformed and partial messages: none may be answered or enter the
    // host table.
    kinds.push_back(silentlyClosed("info without identity", "G:\nN:ghost\nS:1\nT:1\nV:1.70\n\n"));
    kinds.push_back(silentlyClosed("info with too few keys", "G:GHOST_FEW\nN:ghost\n\n"));
    kinds.push_back(silentlyClosed("claimed and ignored", "O:GHOST_O\nN:ghost\nS:1\nT:1\n\n"));
    kinds.push_back(silentlyClosed("counter check without R", "S:1\n\n"));
    kinds.push_back(silentlyClosed("unknown alive value", "_:7\0"s));
    kinds.push_back(silentlyClosed("bare key", "_:"));
    kinds.push_back(silentlyClosed("over-long text", "G:" + std::string(1400, 'x')));
    kinds.push_back(silentlyClosed("cut sync header", test::int32Bytes(presence::kSyncRequest) + "\x01\x01", true));
    kinds.push_back(anonymousRecord("sync with anonymous record", presence::kSyncRequest));
    kinds.push_back(anonymousRecord("swap with anonymous record", presence::kSwapRequest));
    return kinds;
}

struct KindCounts {
    std::atomic<int> done{0};
    std::atomic<long> totalUs{0};
    std::atomic<long> longestUs{0};
    std::atomic<int> wrong{0};
    std::mutex mutex;
    std::string lastWrong;
};

// The tag's text in each <item> of a host list file.
std::vector<std::map<std::string, std::string>> hostListItems(const std::string& xml) {
    std::vector<std::map<std::string, std::string>> items;
    const std::regex item("<item>([\\s\\S]*?)</item>");
    const std::regex field("<(\\w+)>([^<]*)</\\1>");
    for (std::sregex_iterator i(xml.begin(), xml.end(), item), e; i != e; ++i) {
        std::map<std::string, std::string> fields;
        const std::string body = (*i)[1];
        for (std::sregex_iterator f(body.begin(), body.end(), field); f != e; ++f)
            fields[(*f)[1]] = (*f)[2];
        items.push_back(fields);
    }
    return items;
}

TEST(PresenceFlood, OneHostFloodsWhileItSendsFiles) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 2);
    TempDir home;
    TempDir senderHome;
    TempDir files;
    const std::string runtime = home.str() + "/run";
    std::filesystem::create_directories(runtime);
    CliProcess serve({"serve"}, home.str(), {"XDG_RUNTIME_DIR=" + runtime}, net.wrapper(1));
    ASSERT_NE(serve.waitForLine("listening on port 8683"), "") << serve.stderrText();
    const pid_t pid = serve.pid();

    test::FloodPeer peer(net.hostNamespace(2));
    std::string why;
    ASSERT_TRUE(peer.start(&why)) << why;

    FloodTarget target;
    target.address = net.address(1);
    target.peer = peer.context();
    target.own = peer.own();
    const std::string peerName = target.own.cHostName;
    const std::string peerAt = peerName + " at " + net.address(2);
    // Who answers there, from the first info message.
    std::thread([&] {
        if (!test::enterNamespace(net.hostNamespace(2), &why))
            return;
        test::RawConn c(target.address, kPort, 3000);
        if (c.connected() && c.send(buildInfoMessage(target.own))) {
            const TextMessage m = TextMessage::parse(c.rest(3000).bytes);
            target.hostIdentity = std::string(m.value("G"));
            target.hostCounter = static_cast<std::uint8_t>(fromBase79(m.value("S")));
        }
    }).join();
    ASSERT_FALSE(target.hostIdentity.empty()) << why;
    EXPECT_NE(serve.waitForLine("host online: " + peerAt, 5000), "") << ::testing::PrintToString(serve.lines());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ProcStatus before = test::procStatus(pid);

    // Files from the flooding host, one in the middle of the flood.
    const std::string during = test::payload(24u << 20, 0xf100d);
    const std::string duringPath = (files.path() / "during.bin").string();
    ASSERT_TRUE(test::writeBytes(duringPath, during));

    const std::vector<FloodKind> kinds = floodKinds();
    std::vector<KindCounts> counts(kinds.size());
    const auto began = LoadClock::now();
    const auto floodEnd = began + kFloodTime;
    // Exchanges still going 5 s after the flood are cut short.
    StopSignal late;
    target.stop = &late;
    std::atomic<int> notEntered{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kFloodWorkers; ++w)
        workers.emplace_back([&, w] {
            if (!test::enterNamespace(net.hostNamespace(2))) {
                ++notEntered;
                return;
            }
            auto next = LoadClock::now();
            for (std::size_t i = static_cast<std::size_t>(w); LoadClock::now() < floodEnd; ++i) {
                std::this_thread::sleep_until(next);
                next += kFloodPeriod;
                const std::size_t k = i % kinds.size();
                const auto t0 = LoadClock::now();
                const std::string wrong = kinds[k].run(target);
                const long us = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(LoadClock::now() - t0).count());
                ++counts[k].done;
                counts[k].totalUs += us;
                for (long seen = counts[k].longestUs.load(); us > seen && !counts[k].longestUs.compare_exchange_weak(seen, us);) {
                }
                if (!wrong.empty()) {
                    ++counts[k].wrong;
                    std::lock_guard lock(counts[k].mutex);
                    counts[k].lastWrong = wrong;
                }
            }
        });

    // Nothing may end the test from here until the workers are joined.
    std::unique_ptr<CliProcess> send;
    ProcStatus peak;
    long arrivedMs = -1;
    while (LoadClock::now() < floodEnd) {
        const ProcStatus s = test::procStatus(pid);
        peak.threads = std::max(peak.threads, s.threads);
        peak.rssKb = std::max(peak.rssKb, s.rssKb);
        peak.fds = std::max(peak.fds, s.fds);
        if (!send && LoadClock::now() > began + kFloodTime / 3)
            send = std::make_unique<CliProcess>(std::vector<std::string>{"send", target.address, duringPath},
                                                senderHome.str(), std::vector<std::string>{}, net.wrapper(2));
        if (send && arrivedMs < 0 && !test::finishedPath(serve, "during.bin", 1).empty())
            arrivedMs = test::msBetween(began, LoadClock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    StopSignal joined;
    std::thread lateStop([&] {
        if (!joined.wait(5000))
            late.stop();
    });
    for (auto& t : workers)
        t.join();
    joined.stop();
    lateStop.join();
    const long floodMs = test::msBetween(began, LoadClock::now());
    ASSERT_EQ(notEntered.load(), 0);
    ASSERT_TRUE(send);
    EXPECT_EQ(send->wait(20000), 0) << send->stderrText();
    const std::string storedDuring = test::finishedPath(serve, "during.bin", 10000);
    EXPECT_TRUE(test::fileEquals(storedDuring, during)) << "'" << storedDuring << "'";

    // Every exchange went as the protocol says.
    int total = 0;
    std::string table;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        total += counts[k].done;
        char timing[96];
        std::snprintf(timing, sizeof timing, " in %.1f ms on average, %.1f ms at most",
                      counts[k].done ? static_cast<double>(counts[k].totalUs) / 1000.0 / counts[k].done : 0.0,
                      static_cast<double>(counts[k].longestUs) / 1000.0);
        table += std::string("  ") + kinds[k].name + ": " + std::to_string(counts[k].done.load()) + timing +
                 (counts[k].wrong ? " (" + std::to_string(counts[k].wrong.load()) + " wrong, last: " +
                                        counts[k].lastWrong + ")"
                                  : "") +
                 "\n";
        EXPECT_EQ(counts[k].wrong.load(), 0) << kinds[k].name << ": " << counts[k].lastWrong;
        EXPECT_GT(counts[k].done.load(), 0) << kinds[k].name;
    }

    // After the flood the peer announces itself once more and sends one
    // more file: it is online, under its one name and address. The flood's
    // last connections and the probes they started end first, so that no
    // offline notice still in the queue lands after the announcement.
    settleTo(pid, before, 3, 5000);
    std::thread([&] {
        if (test::enterNamespace(net.hostNamespace(2)))
            infoExchange(target.peer, target.address, {}, 3);
    }).join();
    const std::string after = test::payload(1 << 20, 0xaf7e);
    const std::string afterPath = (files.path() / "after.bin").string();
    ASSERT_TRUE(test::writeBytes(afterPath, after));
    CliProcess again({"send", target.address, afterPath}, senderHome.str(), {}, net.wrapper(2));
    EXPECT_EQ(again.wait(20000), 0) << again.stderrText();
    const std::string storedAfter = test::finishedPath(serve, "after.bin", 10000);
    EXPECT_TRUE(test::fileEquals(storedAfter, after)) << "'" << storedAfter << "'";
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // two polls of the host table
    serve.waitForLine("\x01never\x01", 10);
    std::string lastHostLine;
    int online = 0, offline = 0;
    for (const std::string& line : serve.lines()) {
        if (line.rfind("host ", 0) != 0)
            continue;
        EXPECT_TRUE(line == "host online: " + peerAt || line == "host offline: " + peerAt) << line;
        online += line.rfind("host online: ", 0) == 0;
        offline += line.rfind("host offline: ", 0) == 0;
        lastHostLine = line;
    }
    EXPECT_EQ(lastHostLine, "host online: " + peerAt);

    // The instance gives back what the flood took.
    const ProcStatus settled = settleTo(pid, before, 3, 5000);
    EXPECT_LE(settled.threads, before.threads + 3) << "threads left behind";
    EXPECT_LE(settled.fds, before.fds + 3) << "descriptors left behind";

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(8000), 0);
    // The host list holds the instance and the peer, once each, nobody else.
    const auto items = hostListItems(test::readFile(home.path() / ".config/velumo-cli/data/HostList.xml"));
    ASSERT_EQ(items.size(), 2u) << test::readFile(home.path() / ".config/velumo-cli/data/HostList.xml");
    const auto& other = items[0].at("dwHostId") == "1" ? items[1] : items[0];
    EXPECT_EQ(other.at("cGuid"), target.own.cGuid);
    EXPECT_EQ(other.at("eGuid"), target.own.eGuid);
    EXPECT_EQ(other.at("cHostName"), peerName);
    EXPECT_EQ(other.at("cHostIp"), net.address(2));
    EXPECT_EQ(other.at("dwHostId"), "2");

    std::printf("presence flood from %s for %ld ms: %d exchanges (%.0f/s) by %d workers, %zu publications back "
                "on the peer, %d service probes answered there; the instance printed the peer online %d and "
                "offline %d times; threads %d -> peak %d -> %d, descriptors %d -> peak %d -> %d, VmRSS %ld -> "
                "peak %ld KiB; 24 MiB file arrived %ld ms into the flood\n%s",
                net.address(2).c_str(), floodMs, total, total * 1000.0 / static_cast<double>(floodMs), kFloodWorkers,
                peer.publications(), peer.probesAnswered(), online, offline, before.threads, peak.threads,
                settled.threads, before.fds, peak.fds, settled.fds, before.rssKb, peak.rssKb, arrivedMs,
                table.c_str());
    RecordProperty("flood_exchanges", total);
    RecordProperty("flood_ms", static_cast<int>(floodMs));
    peer.stop();
}

}  // namespace
}  // namespace velumo
