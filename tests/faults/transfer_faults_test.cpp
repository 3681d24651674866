// Transfers between velumo-cli serve and velumo-cli send that are cut short:
// a side killed, the link pulled, the save folder full. Each ends with
// nothing lost: the stored file equals the sent one, or the transfer failed
// with its message, its partial file kept, and the next offer sends only what
// that partial file lacks.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/child_process.h"
#include "support/cli_process.h"
#include "support/power_cut.h"
#include "support/private_network.h"
#include "support/temp_dir.h"
#include "support/test_network.h"

namespace velumo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::CliProcess;
using test::TempDir;
using test::TestNetwork;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBigFile = 200 * kMiB;
// 200 MiB in about four seconds: long enough to act in the middle, short
// enough for a test.
constexpr const char* kRate = "400mbit";
constexpr const char* kNeverPrinted = "\x01never\x01";

long msSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

ChildResult run(const std::vector<std::string>& argv) {
    std::vector<std::string> full = argv;
    full[0] = findProgram(argv[0], defaultProgramSearchPath());
    if (full[0].empty())
        return {};
    ChildOptions o;
    o.timeoutMs = 10000;
    return runChild(full, o);
}

// A file whose every 8 bytes depend on their offset, so that bytes stored at
// the wrong place, twice or not at all all show.
void writeSource(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> words(kMiB / 8);
    for (std::uint64_t at = 0; at < size; at += kMiB) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            std::uint64_t x = (at / 8 + i) * 0x9E3779B97F4A7C15ull ^ seed;
            x ^= x >> 31;
            x *= 0xBF58476D1CE4E5B9ull;
            words[i] = x ^ (x >> 29);
        }
        out.write(reinterpret_cast<const char*>(words.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(kMiB, size - at)));
    }
}

// Offset of the first byte in which the first `length` bytes of the two files
// differ (a missing byte counts); nullopt when they are equal.
std::optional<std::uint64_t> firstDifference(const fs::path& a, const fs::path& b, std::uint64_t length) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(kMiB), bb(kMiB);
    for (std::uint64_t at = 0; at < length; at += kMiB) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(kMiB, length - at));
        fa.read(ba.data(), want);
        fb.read(bb.data(), want);
        if (fa.gcount() != want || fb.gcount() != want || std::memcmp(ba.data(), bb.data(), want) != 0) {
            const auto n = static_cast<std::size_t>(std::min(fa.gcount(), fb.gcount()));
            return at + static_cast<std::uint64_t>(std::mismatch(ba.begin(), ba.begin() + n, bb.begin()).first -
                                                   ba.begin());
        }
    }
    return std::nullopt;
}

// Whole and equal, or a text saying where not.
std::string sameFile(const fs::path& sent, const fs::path& stored) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(sent);
    const std::uint64_t got = fs::file_size(stored, ec);
    if (ec)
        return stored.string() + " missing";
    if (got != size)
        return stored.string() + " has " + std::to_string(got) + " bytes of " + std::to_string(size);
    if (const auto at = firstDifference(sent, stored, size))
        return stored.string() + " differs at " + std::to_string(*at);
    return "";
}

std::uint64_t littleEndian64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// The receiver's partial file of `name`: the name with a suffix, the file's
// bytes, then a 32-byte trailer whose range says how many are stored.
struct Partial {
    fs::path path;
    std::uint64_t fileSize = 0;
    std::uint64_t length = 0;
    std::uint64_t stored = 0;
};

// Pages of the first `bytes` of `path` that the page cache holds dirty or
// under write-back (cachestat); none when the kernel cannot tell or the file
// lives on tmpfs, whose pages are never written back.
std::optional<std::uint64_t> pagesNotOnDisk(const fs::path& path, std::uint64_t bytes) {
    struct {
        std::uint64_t off, len;
    } range{0, bytes};
    struct {
        std::uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
    } stat{};
    constexpr long kCachestat = 451;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct statfs fs;
    const bool tmpfs = ::fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    const long r = tmpfs ? -1 : ::syscall(kCachestat, fd, &range, &stat, 0);
    ::close(fd);
    if (r != 0)
        return std::nullopt;
    return stat.dirty + stat.writeback;
}

std::optional<Partial> findPartial(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string n = e.path().filename().string();
        if (n.size() <= name.size() + 1 || n.compare(0, name.size() + 1, name + ".") != 0)
            continue;
        Partial p;
        p.path = e.path();
        p.fileSize = fs::file_size(p.path, ec);
        unsigned char trailer[32] = {};
        std::ifstream in(p.path, std::ios::binary);
        if (!ec && p.fileSize >= 32 && in.seekg(static_cast<std::streamoff>(p.fileSize - 32)) &&
            in.read(reinterpret_cast<char*>(trailer), 32)) {
            p.length = littleEndian64(trailer + 8);
            p.stored = littleEndian64(trailer + 16);
        }
        return p;
    }
    return std::nullopt;
}

// Where the two programs meet: loopback in the test's own network namespace,
// or host 1 (serve) and host 2 (send) of a test network. The sender's device
// is where the rate is limited, the link cut and the bytes counted.
struct Link {
    std::string receiverAddress = "127.0.0.1";
    std::vector<std::string> serveWrapper;
    std::vector<std::string> sendWrapper;
    std::string senderNamespace;  // empty: the test's own
    std::string senderDevice = "lo";

    static Link between(const TestNetwork& net) {
        Link l;
        l.receiverAddress = net.address(1);
        l.serveWrapper = net.wrapper(1);
        l.sendWrapper = net.wrapper(2);
        l.senderNamespace = net.hostNamespace(2);
        l.senderDevice = "eth0";
        return l;
    }

    // `program` (ip or tc) with its arguments, inside the sender's namespace.
    ChildResult onSender(const std::string& program, std::vector<std::string> args) const {
        if (!senderNamespace.empty())
            args.insert(args.begin(), {"-n", senderNamespace});
        args.insert(args.begin(), program);
        return run(args);
    }

    // Bytes the sender's device has sent (on loopback: both directions).
    std::uint64_t sentBytes() const {
        const ChildResult r = onSender("ip", {"-s", "-j", "link", "show", "dev", senderDevice});
        Json::Value v;
        std::istringstream in(r.output);
        Json::CharReaderBuilder b;
        std::string errors;
        if (r.exitCode != 0 || !Json::parseFromStream(b, in, &v, &errors) || !v.isArray() || v.empty()) {
            ADD_FAILURE() << "no counters of " << senderDevice << ": " << r.output;
            return 0;
        }
        return v[0]["stats64"]["tx"]["bytes"].asUInt64();
    }

    static bool canLimitRate() { return !findProgram("tc", defaultProgramSearchPath()).empty(); }
    void limitRate() const {
        const ChildResult r = onSender("tc", {"qdisc", "replace", "dev", senderDevice, "root", "tbf", "rate", kRate,
                                              "burst", "1mb", "latency", "100ms"});
        ASSERT_EQ(r.exitCode, 0) << "tc: " << r.output;
    }

    void setDevice(bool up) const {
        const ChildResult r = onSender("ip", {"link", "set", "dev", senderDevice, up ? "up" : "down"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
};

// velumo-cli serve with its own home whose settings name the save folder;
// both survive a restart.
class Receiver {
public:
    explicit Receiver(const Link& link) : link_(link) {
        fs::create_directories(saveFolder());
        fs::create_directories(home_.path() / "run");
        home_.write(".config/velumo-cli/data/config.ini", "[server]\nsavedir=" + saveFolder().string() + "/\n");
    }

    fs::path saveFolder() const { return home_.path() / "incoming"; }
    fs::path home() const { return home_.path(); }

    void start() {
        process_ = std::make_unique<CliProcess>(std::vector<std::string>{"serve"}, home_.str(),
                                                std::vector<std::string>{"XDG_RUNTIME_DIR=" + home_.str() + "/run"},
                                                link_.serveWrapper);
        seen_ = 0;
        ASSERT_NE(next("listening on port 8683", 10000), "") << process_->stderrText();
    }
    // SIGKILL, or a signal that asks it to stop (then it must, promptly).
    void kill(int signal = SIGKILL) {
        const auto began = Clock::now();
        process_->signal(signal);
        EXPECT_EQ(process_->wait(5000), signal == SIGKILL ? -1 : 0) << process_->stderrText();
        EXPECT_LT(msSince(began), 3000);
    }
    // Lines printed so far (and within half a second) are not looked at by
    // next().
    void skipPrinted() {
        process_->waitForLine(kNeverPrinted, 500);
        seen_ = process_->lines().size();
    }
    // Waits for it to end by itself: its exit code, -1 for a signal.
    int ended(int timeoutMs) { return process_->wait(timeoutMs); }
    void stop() {
        if (!process_)
            return;
        process_->signal(SIGTERM);
        EXPECT_EQ(process_->wait(10000), 0) << process_->stderrText();
        process_.reset();
    }

    // The next line, after those already taken, that holds `text`; empty
    // after `timeoutMs`.
    std::string next(const std::string& text, int timeoutMs) {
        const auto began = Clock::now();
        for (;;) {
            const auto& lines = process_->lines();
            for (std::size_t i = seen_; i < lines.size(); ++i)
                if (lines[i].find(text) != std::string::npos) {
                    seen_ = i + 1;
                    return lines[i];
                }
            if (msSince(began) >= timeoutMs)
                return "";
            process_->waitForLine(kNeverPrinted, 50);
        }
    }
    // The id of the next incoming task, as text; empty when none comes.
    std::string nextIncoming(int timeoutMs) {
        const std::string line = next("incoming task ", timeoutMs);
        const std::size_t from = std::strlen("incoming task ");
        return line.empty() ? "" : line.substr(from, line.find(' ', from) - from);
    }
    std::string output() const {
        std::string all;
        for (const auto& l : process_->lines())
            all += l + "\n";
        return all;
    }

private:
    const Link& link_;
    TempDir home_;
    std::unique_ptr<CliProcess> process_;
    std::size_t seen_ = 0;
};

// A tmpfs of its own for the save folder, seen only by this test process and
// the programs it starts.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& at, const std::string& size) : at_(at) {
        if (unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0) {
            why_ = std::string("mount: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallFileSystem() {
        if (mounted_)
            umount2(at_.c_str(), MNT_DETACH);
    }
    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    std::uint64_t freeBytes() const {
        struct statvfs s {};
        statvfs(at_.c_str(), &s);
        return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
    }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};

class TransferFaults : public ::testing::Test {
protected:
    TempDir senderHome;
    TempDir files;

    std::unique_ptr<CliProcess> startSend(const Link& link, const fs::path& path) {
        return std::make_unique<CliProcess>(std::vector<std::string>{"send", link.receiverAddress, path.string()},
                                            senderHome.str(), std::vector<std::string>{}, link.sendWrapper);
    }

    // Sends `path`, expects the sender to succeed and the receiver to store it
    // under the save folder within `finishMs`; the stored path.
    fs::path sendAndStore(const Link& link, Receiver& receiver, const fs::path& path, int finishMs) {
        auto send = startSend(link, path);
        EXPECT_EQ(send->wait(40000), 0) << send->stderrText();
        const std::string id = receiver.nextIncoming(10000);
        EXPECT_NE(id, "") << receiver.output();
        const fs::path stored = receiver.saveFolder() / path.filename();
        EXPECT_EQ(receiver.next("finished task " + id + ":", finishMs), "finished task " + id + ": " + stored.string())
            << receiver.output();
        return stored;
    }

    // Sends `path` and expects it stored whole under the save folder.
    void sendWhole(const Link& link, Receiver& receiver, const fs::path& path) {
        EXPECT_EQ(sameFile(path, sendAndStore(link, receiver, path, 20000)), "");
    }

    // Waits until the receiver has flushed at least `stored` bytes of `name`.
    static std::optional<Partial> waitForStored(const Receiver& receiver, const std::string& name,
                                                std::uint64_t stored, int timeoutMs) {
        const auto began = Clock::now();
        while (msSince(began) < timeoutMs) {
            const auto p = findPartial(receiver.saveFolder(), name);
            if (p && p->stored >= stored)
                return p;
            usleep(10000);
        }
        return std::nullopt;
    }

    // The partial file left by a failed transfer of `source`: its layout is
    // whole, it holds at least `atLeast` bytes, and those equal the source.
    static Partial expectKeptPartial(const Receiver& receiver, const fs::path& source, std::uint64_t atLeast) {
        const std::uint64_t size = fs::file_size(source);
        const auto p = findPartial(receiver.saveFolder(), source.filename().string());
        EXPECT_TRUE(p) << "no partial file of " << source.filename();
        if (!p)
            return {};
        EXPECT_EQ(p->fileSize, size + 32);
        EXPECT_EQ(p->length, size);
        EXPECT_GE(p->stored, atLeast);
        EXPECT_LT(p->stored, size);
        EXPECT_EQ(firstDifference(source, p->path, p->stored), std::nullopt) << "the kept part differs";
        EXPECT_FALSE(fs::exists(receiver.saveFolder() / source.filename())) << "a failed file was stored";
        return *p;
    }

    // What the sender prints on standard error when `source` failed.
    static std::string failureLine(const fs::path& source, const std::string& message) {
        return "velumo-cli send: " + source.string() + ": " + message + "\n";
    }

    // Offers `source` again: it completes, only what `partial` lacked crosses
    // the wire, and the stored file is whole.
    void expectResumedWhole(const Link& link, Receiver& receiver, const fs::path& source, const Partial& partial) {
        const std::uint64_t size = fs::file_size(source);
        const std::uint64_t before = link.sentBytes();
        const auto began = Clock::now();
        const fs::path stored = sendAndStore(link, receiver, source, 30000);
        const std::uint64_t wire = link.sentBytes() - before;
        const std::uint64_t missing = size - partial.stored;
        std::printf("resumed at %llu of %llu bytes: %llu bytes on the wire, %ld ms\n",
                    static_cast<unsigned long long>(partial.stored), static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(wire), msSince(began));
        EXPECT_GE(wire, missing) << "fewer bytes sent than the partial file lacked";
        // Headers, acknowledgements and the protocol's own records: a few per cent.
        EXPECT_LE(wire, missing + missing / 16 + kMiB) << "the kept part was sent again";
        EXPECT_EQ(sameFile(source, stored), "");
        EXPECT_FALSE(findPartial(receiver.saveFolder(), source.filename().string())) << "the partial file stayed";
    }
};

// One side stopped in the middle of a file, then the same offer again.
struct InterruptCase {
    const char* name;
    bool receiver;  // serve killed and started again; else `signal` to send
    int signal;
    const char* senderMessage;    // of its failure line; none when send is killed
    const char* senderTail;       // standard error after that line
    const char* receiverMessage;  // of the failed task, when serve lives on
    int times = 1;                // interruptions before the offer that completes
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

const InterruptCase kInterruptCases[] = {
    // The recorded texts in English (CliProcess's locale), and the system's
    // words where the system said why.
    {"SenderKilled", false, SIGKILL, nullptr, "", "The sender cancelled  or Receiving timed out: the sender sent nothing"},
    {"SenderInterrupted", false, SIGINT, "Cancelled by the user", "velumo-cli send: cancelled\n",
     "The sender cancelled  or Receiving timed out: the sender sent nothing"},
    {"ReceiverKilled", true, SIGKILL, "Connection reset by peer (this machine)", "", nullptr},
    {"ReceiverKilledTwice", true, SIGKILL, "Connection reset by peer (this machine)", "", nullptr, 2},
    {"ReceiverStopped", true, SIGTERM, "Connection reset by peer (this machine)", "", nullptr},
};

class InterruptedInTheMiddle : public TransferFaults, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptedInTheMiddle, NextOfferResumesAndTheFileIsWhole) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    const InterruptCase& c = GetParam();
    const Link link;
    if (!Link::canLimitRate())
        GTEST_SKIP() << "no tc program to slow the link down";
    ASSERT_NO_FATAL_FAILURE(link.limitRate());
    Receiver receiver(link);
    ASSERT_NO_FATAL_FAILURE(receiver.start());
    const fs::path source = files.path() / "big.bin";
    writeSource(source, kBigFile, 1);

    // Twice: the second attempt resumes and is cut short itself, so its
    // trailer must count from where it began.
    const std::vector<std::uint64_t> points =
        c.times == 1 ? std::vector<std::uint64_t>{kBigFile * 2 / 5}
                     : std::vector<std::uint64_t>{kBigFile * 3 / 10, kBigFile * 13 / 20};
    Partial partial;
    for (const std::uint64_t point : points) {
        SCOPED_TRACE("interrupted at " + std::to_string(point));
        auto send = startSend(link, source);
        const std::string id = receiver.nextIncoming(10000);
        ASSERT_NE(id, "") << send->stderrText();
        const auto seen = waitForStored(receiver, "big.bin", point, 20000);
        ASSERT_TRUE(seen) << send->stderrText();
        if (c.receiver) {
            receiver.kill(c.signal);
            // What the trailer counts was flushed before it counted it; the
            // kernel keeps dirty pages for about 30 s, so this looks soon
            // enough to see any the receiver left behind.
            if (c.signal == SIGKILL) {
                const auto p = findPartial(receiver.saveFolder(), "big.bin");
                ASSERT_TRUE(p);
                const auto unwritten = pagesNotOnDisk(p->path, p->stored);
                if (unwritten)
                    EXPECT_EQ(*unwritten, 0u) << "of " << p->stored << " counted bytes";
                else
                    std::printf("page cache state not readable here: not checked\n");
            }
        } else {
            send->signal(c.signal);
        }
        const int exitCode = send->wait(20000);
        if (c.senderMessage) {
            EXPECT_EQ(exitCode, 1);
            EXPECT_EQ(send->stderrText(), failureLine(source, c.senderMessage) + c.senderTail);
        } else {
            EXPECT_EQ(exitCode, -1);
        }
        if (c.receiverMessage) {
            EXPECT_EQ(receiver.next("failed task " + id + ": ", 10000),
                      "failed task " + id + ": " + c.receiverMessage)
                << receiver.output();
        } else {
            ASSERT_NO_FATAL_FAILURE(receiver.start());
        }
        partial = expectKeptPartial(receiver, source, seen->stored);
    }
    expectResumedWhole(link, receiver, source, partial);
    receiver.stop();
}

INSTANTIATE_TEST_SUITE_P(Side, InterruptedInTheMiddle, ::testing::ValuesIn(kInterruptCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The receiver killed after its last write but before the file got its
// name: the partial file holds every byte and a trailer that counts them all.
// The next offer sends no data, and the receiver names the file.
TEST_F(TransferFaults, CompletePartialFileIsFinishedWithoutData) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    const Link link;
    if (!Link::canLimitRate())
        GTEST_SKIP() << "no tc program to slow the link down";
    ASSERT_NO_FATAL_FAILURE(link.limitRate());
    Receiver receiver(link);
    ASSERT_NO_FATAL_FAILURE(receiver.start());
    const fs::path source = files.path() / "whole.bin";
    const std::uint64_t size = 40 * kMiB;
    writeSource(source, size, 9);

    auto send = startSend(link, source);
    ASSERT_TRUE(waitForStored(receiver, "whole.bin", 8 * kMiB, 10000)) << send->stderrText();
    receiver.kill();
    EXPECT_EQ(send->wait(20000), 1);
    Partial partial = expectKeptPartial(receiver, source, 8 * kMiB);
    {
        // The writes the receiver did not live to make.
        std::fstream out(partial.path, std::ios::binary | std::ios::in | std::ios::out);
        std::ifstream in(source, std::ios::binary);
        out << in.rdbuf();
        unsigned char stored[8];
        for (int i = 0; i < 8; ++i)
            stored[i] = static_cast<unsigned char>(size >> (8 * i));
        out.seekp(static_cast<std::streamoff>(size + 16));
        out.write(reinterpret_cast<const char*>(stored), sizeof stored);
        ASSERT_TRUE(out.flush());
    }
    partial.stored = size;
    ASSERT_NO_FATAL_FAILURE(receiver.start());
    expectResumedWhole(link, receiver, source, partial);
    receiver.stop();
}

// The sender's cable pulled in the middle and put back. The receiver gives
// up on the silent connection after its 1 s I/O time-out inside a chunk; the
// sender, whose own time-out is 60 s, learns it when its first segment after
// the cable is back meets the closed connection. The next offer resumes.
TEST_F(TransferFaults, LinkCutInTheMiddleFailsThenResumes) {
    VELUMO_REQUIRE_TEST_NETWORK(net, 2);
    const Link link = Link::between(net);
    if (!Link::canLimitRate())
        GTEST_SKIP() << "no tc program to slow the link down";
    ASSERT_NO_FATAL_FAILURE(link.limitRate());
    Receiver receiver(link);
    ASSERT_NO_FATAL_FAILURE(receiver.start());
    const fs::path source = files.path() / "big.bin";
    writeSource(source, kBigFile, 3);

    auto send = startSend(link, source);
    const std::string id = receiver.nextIncoming(10000);
    ASSERT_NE(id, "") << send->stderrText();
    const auto seen = waitForStored(receiver, "big.bin", kBigFile * 3 / 10, 20000);
    ASSERT_TRUE(seen) << send->stderrText();
    link.setDevice(false);
    const auto cut = Clock::now();
    const std::string failed = receiver.next("failed task " + id + ": ", 5000);
    const long receiverFailedMs = msSince(cut);
    link.setDevice(true);
    if (failed.empty()) {
        // The cut fell between two chunks, where the receiver waits up to 60 s
        // for the next one: the restored link carries the same transfer on.
        std::printf("link cut between two chunks: the transfer goes on\n");
        EXPECT_EQ(send->wait(30000), 0) << send->stderrText();
        const fs::path stored = receiver.saveFolder() / source.filename();
        EXPECT_EQ(receiver.next("finished task " + id + ":", 20000), "finished task " + id + ": " + stored.string())
            << receiver.output();
        EXPECT_EQ(sameFile(source, stored), "");
        receiver.stop();
        return;
    }
    // The system's words for the time-out the socket saw.
    EXPECT_EQ(failed, "failed task " + id + ": Connection timed out (this machine)");
    EXPECT_EQ(send->wait(20000), 1);
    const long senderFailedMs = msSince(cut);
    EXPECT_EQ(send->stderrText(), failureLine(source, "Connection reset by peer (this machine)"));
    std::printf("link cut: receiver failed after %ld ms, sender %ld ms after the cut\n", receiverFailedMs,
                senderFailedMs);

    const Partial partial = expectKeptPartial(receiver, source, seen->stored);
    expectResumedWhole(link, receiver, source, partial);
    receiver.stop();
}

// The save folder fills up in the middle of a file: both sides say so, what
// the folder held stays as it was, and once there is room the next offer
// resumes.
// A file larger than the room left is refused before any of it is stored:
// the sender hears "no space" at once, the files already there stay, and
// nothing of the refused one is left behind.
TEST_F(TransferFaults, FullSaveFolderRefusesAtOnceKeepsTheRestAndTakesTheFileOnceThereIsRoom) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    const Link link;
    Receiver receiver(link);
    SmallFileSystem small(receiver.saveFolder(), "64m");
    if (!small.ok())
        GTEST_SKIP() << "no file system of our own: " << small.why();
    ASSERT_NO_FATAL_FAILURE(receiver.start());

    const fs::path kept = files.path() / "kept.bin";
    writeSource(kept, 4 * kMiB, 5);
    ASSERT_NO_FATAL_FAILURE(sendWhole(link, receiver, kept));
    // Room for 20 MiB; the file needs 48.
    const std::uint64_t room = 20 * kMiB;
    ASSERT_GT(small.freeBytes(), room);
    const fs::path filler = files.path() / "filler.bin";
    writeSource(filler, small.freeBytes() - room, 6);
    fs::copy_file(filler, receiver.saveFolder() / "filler.bin");
    const fs::path source = files.path() / "big.bin";
    writeSource(source, 48 * kMiB, 7);

    const std::uint64_t before = link.sentBytes();
    auto send = startSend(link, source);
    EXPECT_EQ(send->wait(30000), 1);
    EXPECT_EQ(send->stderrText(), failureLine(source, "The receiver could not store the file (said by the peer)"));
    EXPECT_LT(link.sentBytes() - before, kMiB) << "data crossed the wire for a file that cannot be stored";
    const std::string id = receiver.nextIncoming(10000);
    ASSERT_NE(id, "") << receiver.output();
    EXPECT_EQ(receiver.next("failed task " + id + ": ", 10000),
              "failed task " + id + ": The sender cancelled  or Not enough disk space")
        << receiver.output();
    EXPECT_EQ(sameFile(kept, receiver.saveFolder() / "kept.bin"), "");
    EXPECT_EQ(sameFile(filler, receiver.saveFolder() / "filler.bin"), "");
    EXPECT_FALSE(findPartial(receiver.saveFolder(), source.filename().string()));
    EXPECT_FALSE(fs::exists(receiver.saveFolder() / source.filename()));

    fs::remove(receiver.saveFolder() / "filler.bin");
    ASSERT_NO_FATAL_FAILURE(sendWhole(link, receiver, source));
    EXPECT_EQ(sameFile(kept, receiver.saveFolder() / "kept.bin"), "");
    receiver.stop();
}


// ---------------------------------------------------------------------------
// Faults at the end of a file. Only what the receiver has stored may count as
// sent, and whatever the fault left, the next offer arrives whole.

// Where the receiver dies: strace kills it when the data connection's thread
// is about to make its n-th such call (the call itself is not made).
struct FinishKill {
    const char* name;
    const char* inject;
    bool finalKept;  // the file is whole under its final name after the kill
};

void PrintTo(const FinishKill& c, std::ostream* os) { *os << c.name; }

const FinishKill kFinishKills[] = {
    // The first truncation makes room for the trailer, the second trims it.
    {"AtTheTrailerCut", "inject=ftruncate:error=EIO:signal=KILL:when=2", false},
    {"BeforeTheRename", "inject=renameat2:error=EIO:signal=KILL:when=1", false},
    // The file's own sync, then the folder's.
    {"AfterTheRename", "inject=fsync:error=EIO:signal=KILL:when=2", true},
};

class KilledWhileFinishing : public TransferFaults, public ::testing::WithParamInterface<FinishKill> {};

TEST_P(KilledWhileFinishing, TheSenderIsNotToldSentAndTheNextOfferArrivesWhole) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    const FinishKill& k = GetParam();
    const std::string strace = findProgram("strace", defaultProgramSearchPath());
    if (strace.empty())
        GTEST_SKIP() << "no strace to kill the receiver at a system call";
    Link link;
    link.serveWrapper = {strace, "-f", "-qq", "-o", "/dev/null", "-e", k.inject};
    Receiver receiver(link);
    ASSERT_NO_FATAL_FAILURE(receiver.start());
    const fs::path source = files.path() / "f.bin";
    writeSource(source, 300000, 3);

    auto send = startSend(link, source);
    EXPECT_EQ(send->wait(30000), 1) << "a file the receiver died storing was sent";
    EXPECT_NE(receiver.ended(10000), 0) << "the receiver was not killed";
    const fs::path final = receiver.saveFolder() / "f.bin";
    if (k.finalKept) {
        EXPECT_EQ(sameFile(source, final), "");
    } else {
        EXPECT_FALSE(fs::exists(final)) << "a final name for a file that was not finished";
        EXPECT_TRUE(findPartial(receiver.saveFolder(), "f.bin")) << "the partial file is gone";
    }

    link.serveWrapper.clear();
    ASSERT_NO_FATAL_FAILURE(receiver.start());
    // A file kept whole under its name is numbered around, as any file there.
    auto resend = startSend(link, source);
    EXPECT_EQ(resend->wait(30000), 0) << resend->stderrText();
    const fs::path again = receiver.saveFolder() / (k.finalKept ? "f.1.bin" : "f.bin");
    const std::string id = receiver.nextIncoming(10000);
    EXPECT_EQ(receiver.next("finished task " + id + ":", 10000), "finished task " + id + ": " + again.string())
        << receiver.output();
    EXPECT_EQ(sameFile(source, again), "");
    EXPECT_EQ(sameFile(source, final), "");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(receiver.saveFolder()))
        names.insert(e.path().filename().string());
    const std::set<std::string> expected =
        k.finalKept ? std::set<std::string>{"f.bin", "f.1.bin"} : std::set<std::string>{"f.bin"};
    EXPECT_EQ(names, expected) << "something else was left behind";
    receiver.stop();
}

INSTANTIATE_TEST_SUITE_P(Receiver, KilledWhileFinishing, ::testing::ValuesIn(kFinishKills),
                         [](const auto& info) { return std::string(info.param.name); });

// Two files sent at once into a save folder that holds either, not both:
// each passed the free-space check alone. The one that does not fit fails
// with the receiver's reason and is never "sent"; once there is room again
// it arrives whole.
TEST_F(TransferFaults, TwoFilesThatFitOnlyAloneNeverBothCountAsSent) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    const Link link;
    Receiver receiver(link);
    SmallFileSystem small(receiver.saveFolder(), "16m");
    if (!small.ok())
        GTEST_SKIP() << "no file system of our own: " << small.why();
    ASSERT_NO_FATAL_FAILURE(receiver.start());
    const fs::path a = files.path() / "a.bin";
    const fs::path b = files.path() / "b.bin";
    writeSource(a, 12 * kMiB, 21);
    writeSource(b, 12 * kMiB, 22);

    auto sendA = startSend(link, a);
    auto sendB = startSend(link, b);
    const int codeA = sendA->wait(30000);
    const int codeB = sendB->wait(30000);
    for (const auto& [source, code, send] :
         {std::tuple{a, codeA, sendA.get()}, std::tuple{b, codeB, sendB.get()}}) {
        SCOPED_TRACE(source.filename().string());
        if (code == 0) {
            EXPECT_EQ(sameFile(source, receiver.saveFolder() / source.filename()), "") << "sent, but not stored";
        } else {
            EXPECT_EQ(code, 1);
            EXPECT_FALSE(fs::exists(receiver.saveFolder() / source.filename()));
            const std::string err = send->stderrText();
            // The system's words where the receiver's answer carried them,
            // else its write-failure answer, in English or in Chinese.
            EXPECT_TRUE(err.find("No space left on device") != std::string::npos ||
                        err.find("The receiver could not store the file") != std::string::npos ||
                        err.find("服务器错误，可能是没有空间") != std::string::npos)
                << err;
        }
    }
    EXPECT_FALSE(codeA == 0 && codeB == 0) << "both were sent into room for one";
    receiver.skipPrinted();  // the lines of the two tasks

    // Room again (what else is there goes): what failed arrives whole, from
    // what its partial file kept.
    for (const fs::path& source : {a, b}) {
        if (fs::exists(receiver.saveFolder() / source.filename()))
            continue;
        for (const auto& e : fs::directory_iterator(receiver.saveFolder()))
            if (e.path().filename().string().rfind(source.filename().string() + ".", 0) != 0)
                fs::remove(e.path());
        ASSERT_NO_FATAL_FAILURE(sendWhole(link, receiver, source));
        EXPECT_FALSE(findPartial(receiver.saveFolder(), source.filename().string()));
    }
    receiver.stop();
}

// A file arrives with the time of its last change on the sender, alone and
// inside a folder.
TEST_F(TransferFaults, ReceivedFilesKeepTheirModificationTime) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    const Link link;
    Receiver receiver(link);
    ASSERT_NO_FATAL_FAILURE(receiver.start());
    const fs::path single = files.path() / "old.txt";
    const fs::path inFolder = files.path() / "album" / "photo.jpg";
    fs::create_directories(inFolder.parent_path());
    writeSource(single, 5000, 31);
    writeSource(inFolder, 3 * kMiB, 32);
    const timespec times[2] = {{1600000000, 0}, {1580000000, 123456700}};  // 2020-01-26
    ASSERT_EQ(::utimensat(AT_FDCWD, single.c_str(), times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, inFolder.c_str(), times, 0), 0);

    ASSERT_NO_FATAL_FAILURE(sendWhole(link, receiver, single));
    auto send = startSend(link, inFolder.parent_path());
    EXPECT_EQ(send->wait(30000), 0) << send->stderrText();
    const fs::path storedInFolder = receiver.saveFolder() / "album" / "photo.jpg";
    const std::string id = receiver.nextIncoming(10000);
    EXPECT_NE(receiver.next("finished task " + id, 10000), "") << receiver.output();
    for (const fs::path& stored : {receiver.saveFolder() / "old.txt", storedInFolder}) {
        SCOPED_TRACE(stored.string());
        struct stat st {};
        ASSERT_EQ(::stat(stored.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, times[1].tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec, times[1].tv_nsec);
    }
    receiver.stop();
}

// A folder sent again replaces what the first one left, edited or not: the
// old files go to the user's trash, each with its .trashinfo, and the
// finished line counts them.
TEST_F(TransferFaults, AFolderSentAgainPutsTheFilesItReplacesInTheTrash) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    const Link link;
    Receiver receiver(link);
    ASSERT_NO_FATAL_FAILURE(receiver.start());
    const fs::path folder = files.path() / "notes";
    fs::create_directories(folder / "2026");
    std::ofstream(folder / "todo.txt") << "buy milk";
    std::ofstream(folder / "2026" / "plan.txt") << "plan";

    auto send = startSend(link, folder);
    ASSERT_EQ(send->wait(30000), 0) << send->stderrText();
    const fs::path stored = receiver.saveFolder() / "notes";
    std::string id = receiver.nextIncoming(10000);
    ASSERT_EQ(receiver.next("finished task " + id + ":", 10000), "finished task " + id + ": " + stored.string() + "/")
        << receiver.output();
    std::ofstream(stored / "todo.txt") << "buy milk and bread";  // the user's own change

    auto again = startSend(link, folder);
    ASSERT_EQ(again->wait(30000), 0) << again->stderrText();
    id = receiver.nextIncoming(10000);
    EXPECT_EQ(receiver.next("finished task " + id + ":", 10000),
              "finished task " + id + ": " + stored.string() + "/ (replaced 2 files, the old ones are in the trash)")
        << receiver.output();
    EXPECT_EQ(test::readFile(stored / "todo.txt"), "buy milk");
    EXPECT_EQ(test::readFile(stored / "2026" / "plan.txt"), "plan");

    // The serve's own home trash (XDG_DATA_HOME of its home), where a file
    // manager finds them and can put them back.
    const fs::path trash = receiver.home() / ".local/share/Trash";
    EXPECT_EQ(test::readFile(trash / "files" / "todo.txt"), "buy milk and bread");
    EXPECT_EQ(test::readFile(trash / "files" / "plan.txt"), "plan");
    for (const auto& [name, original] :
         {std::pair{"todo.txt", stored / "todo.txt"}, std::pair{"plan.txt", stored / "2026" / "plan.txt"}}) {
        const std::string info = test::readFile(trash / "info" / (std::string(name) + ".trashinfo"));
        EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + original.string() + "\nDeletionDate=", 0), 0u) << info;
    }
    receiver.stop();
}


// ---------------------------------------------------------------------------
// Power cuts. The save folder is a file system that keeps only what was made
// durable (support/power_cut.h); the power goes at a change of the receiver,
// or just after the sender said "sent". What the disk kept must never hold a
// wrong file under a final name, nor lack a file the sender counted as sent;
// the resend after the restart completes and leaves no partial file.

// Files of the sent tree, by their path below the save folder.
using Sources = std::map<std::string, fs::path>;

// Whether `name` is `source`'s name numbered: stem.N.ext (or name.N).
bool numberedFrom(const std::string& name, const std::string& source) {
    const std::size_t dot = source.rfind('.');
    const std::string stem = dot == std::string::npos ? source : source.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : source.substr(dot);
    if (name.size() <= stem.size() + ext.size() + 1 || name.compare(0, stem.size() + 1, stem + ".") != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
        return false;
    const std::string number = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - ext.size());
    return !number.empty() && std::all_of(number.begin(), number.end(), ::isdigit);
}

struct CutOutcome {
    std::size_t checked = 0;          // final-named files compared with their source
    std::vector<std::string> faults;  // what a user would have lost or been misled by
};

// What the save folder holds after a cut (or after the resend, `whole`):
// every final-named file equals its source; with `sent` or `whole` every
// source is there; with `whole` nothing else is (the trash aside).
void checkKept(const fs::path& save, const Sources& sources, bool sent, bool whole, const std::string& when,
               CutOutcome& out) {
    std::set<std::string> present;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(save, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), save).string();
        if (rel.rfind(".Trash-", 0) == 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file())
            continue;
        const fs::path parent = fs::path(rel).parent_path();
        const std::string name = it->path().filename().string();
        const Sources::const_iterator source = [&] {
            auto exact = sources.find(rel);
            if (exact != sources.end())
                return exact;
            for (auto s = sources.begin(); s != sources.end(); ++s)
                if (fs::path(s->first).parent_path() == parent &&
                    numberedFrom(name, fs::path(s->first).filename().string()))
                    return s;
            return sources.end();
        }();
        if (source == sources.end()) {
            if (whole)
                out.faults.push_back(when + ": left behind " + rel);
            continue;
        }
        ++out.checked;
        if (const std::string d = sameFile(source->second, it->path()); !d.empty())
            out.faults.push_back(when + ": " + d);
        present.insert(source->first);
    }
    if (sent || whole)
        for (const auto& [rel, path] : sources)
            if (!present.count(rel))
                out.faults.push_back(when + ": " + rel + (sent && !whole ? " was sent but is gone" : " missing"));
}

// Where the power goes.
struct CutPoint {
    std::string name;
    std::uint64_t atChange = 0;  // or
    std::string op, pathPart;    // the k-th such change
    int k = 0;                   // or, with neither: just after the sender's "sent"
};

struct PowerCutCase {
    const char* name;
    bool folder;     // 300 files in three folders, else one 64 MiB file
    bool finishing;  // the steps that finish a file, else spread over the transfer
};

void PrintTo(const PowerCutCase& c, std::ostream* os) { *os << c.name; }

class PowerCuts : public TransferFaults, public ::testing::WithParamInterface<PowerCutCase> {
protected:
    // The tree sent and its files by their path below the save folder.
    fs::path makeSource(bool folder, Sources& sources) {
        if (!folder) {
            const fs::path big = files.path() / "big.bin";
            writeSource(big, 64 * kMiB, 11);
            sources["big.bin"] = big;
            return big;
        }
        const fs::path tree = files.path() / "tree";
        for (int i = 0; i < 300; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "part%d/f%03d.bin", i % 3, i);
            fs::create_directories(tree / fs::path(name).parent_path());
            // From empty to about 200 KiB: several batches for some.
            writeSource(tree / name, static_cast<std::uint64_t>(i) * 677 % 200000, static_cast<std::uint64_t>(i));
            sources[std::string("tree/") + name] = tree / name;
        }
        return tree;
    }

    // Empties the save folder for good: what the next cut sees starts there.
    static void clean(const fs::path& save, test::PowerCutFileSystem& disk) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(save, ec))
            fs::remove_all(e.path(), ec);
        const int fd = ::open(save.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::fsync(fd);
        ::close(fd);
        disk.revert();
    }
};

TEST_P(PowerCuts, WhatTheDiskKeptIsNeverWrongAndTheResendCompletes) {
    VELUMO_REQUIRE_PRIVATE_NETWORK();
    const PowerCutCase& k = GetParam();
    const Link link;
    Receiver receiver(link);
    test::PowerCutFileSystem disk(receiver.saveFolder().string());
    if (!disk.ok())
        GTEST_SKIP() << disk.why();
    Sources sources;
    const fs::path source = makeSource(k.folder, sources);
    const fs::path save = receiver.saveFolder();

    // A run without a cut: how many changes a transfer makes.
    ASSERT_NO_FATAL_FAILURE(receiver.start());
    auto first = startSend(link, source);
    ASSERT_EQ(first->wait(60000), 0) << first->stderrText();
    receiver.stop();
    const std::uint64_t total = disk.changes();
    ASSERT_GT(total, 0u);
    ASSERT_NO_FATAL_FAILURE(clean(save, disk));

    std::vector<CutPoint> cuts;
    if (!k.finishing) {
        constexpr int kSpread = 24;
        for (int i = 1; i <= kSpread; ++i) {
            const std::uint64_t at = std::max<std::uint64_t>(1, total * i / (kSpread + 1));
            cuts.push_back({"change " + std::to_string(at) + " of " + std::to_string(total), at, "", "", 0});
        }
    } else {
        // One file's finish: the trim (its second truncation, the first
        // makes room for the trailer), its times, its sync, the rename, the
        // folder's sync; and the first rename of all, the last trailer's
        // write, and the moment after "sent".
        const std::string file = k.folder ? "f151.bin" : "big.bin";
        for (const char* op : {"truncate", "utimens", "fsync", "rename"})
            cuts.push_back({std::string(op) + " of " + file, 0, op, file, op == std::string("truncate") ? 2 : 1});
        cuts.push_back({"folder sync after " + file, 0, "fsyncdir", k.folder ? "part1" : "/", k.folder ? 50 : 1});
        cuts.push_back({"second folder sync after " + file, 0, "fsyncdir", k.folder ? "part1" : "/",
                        k.folder ? 51 : 2});
        cuts.push_back({"first rename", 0, "rename", "/", 1});
        cuts.push_back({"fdatasync of " + file, 0, "fdatasync", file, 1});
        for (int i = 0; i < 4; ++i)
            cuts.push_back({"just after sent", 0, "", "", 0});
    }

    CutOutcome outcome;
    std::size_t cutsMade = 0;
    std::size_t cutsWithFaults = 0;
    for (const CutPoint& cut : cuts) {
        SCOPED_TRACE(cut.name);
        const std::size_t faultsBefore = outcome.faults.size();
        if (cut.atChange)
            disk.armAt(cut.atChange);
        else if (!cut.op.empty())
            disk.armAtOp(cut.op, cut.pathPart, cut.k);
        ASSERT_NO_FATAL_FAILURE(receiver.start());
        auto send = startSend(link, source);
        const auto began = Clock::now();
        while (!disk.cut() && send->running() && msSince(began) < 60000)
            usleep(5000);
        if (cut.atChange == 0 && cut.op.empty() && !send->running() && send->wait(0) == 0)
            disk.cutNow();
        const bool didCut = disk.cut();
        receiver.kill(SIGKILL);
        const bool sent = send->wait(60000) == 0;
        disk.revert();
        if (didCut)
            ++cutsMade;
        std::printf("cut at %s: %s, the sender %s\n", cut.name.c_str(), didCut ? "cut" : "no cut",
                    sent ? "said sent" : "failed");
        checkKept(save, sources, sent, false, cut.name, outcome);

        ASSERT_NO_FATAL_FAILURE(receiver.start());
        auto again = startSend(link, source);
        const int resent = again->wait(60000);
        receiver.stop();
        if (resent != 0)
            outcome.faults.push_back(cut.name + ": the resend failed: " + again->stderrText());
        checkKept(save, sources, true, true, cut.name + ", after the resend", outcome);
        if (outcome.faults.size() > faultsBefore)
            ++cutsWithFaults;
        ASSERT_NO_FATAL_FAILURE(clean(save, disk));
    }
    std::printf("power cuts (%s): %zu cut points, %zu cuts made, %zu files checked, %zu faults after %zu cuts\n",
                k.name, cuts.size(), cutsMade, outcome.checked, outcome.faults.size(), cutsWithFaults);
    for (const std::string& f : outcome.faults)
        ADD_FAILURE() << f;
}

const PowerCutCase kPowerCutCases[] = {
    {"BigFileSpread", false, false},
    {"BigFileFinishing", false, true},
    {"FolderSpread", true, false},
    {"FolderFinishing", true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PowerCuts, ::testing::ValuesIn(kPowerCutCases),
                         [](const auto& info) { return std::string(info.param.name); });


}  // namespace
}  // namespace velumo
