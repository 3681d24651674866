#include "app/message_pipe.h"
#include "app/pipe_server.h"
#include "platform/encoding.h"
#include "platform/event.h"
#include "platform/tick.h"
#include "support/child_runs.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velumo {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr const char* kPipe = "VELUMOT_pipe_changeuserlist";

// Byte i is (seed + 7 * i) modulo 256, so seed 3 starts 3, 10, 17. As 7 is odd, the values repeat
// only after 256 bytes, which makes lost or shifted pieces visible, and different seeds give
// different records.
Bytes patternRecord(uint8_t seed) {
    Bytes r(kUserRecordSize);
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<uint8_t>(seed + i * 7);
    return r;
}

// The lowest byte comes first: D0 C0 B0 A0 reads as 0xA0B0C0D0. The top byte is made unsigned
// before the shift, because 0x80 or more shifted by 24 does not fit a signed int.
uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Polls a condition that another thread or process brings about.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 3000) {
    const uint32_t start = tickCount();
    while (!condition()) {
        // The unsigned difference stays right when the tick counter wraps to zero between the two
        // readings.
        if (tickCount() - start > static_cast<uint32_t>(timeoutMs))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What the user-record handler was given, in order.
class RecordSink {
public:
    // The lambda points at this sink and runs on the server's thread, so the sink must be declared
    // before the server in order to outlive it. The record is copied because a span does not own
    // its bytes.
    UserRecordHandler handler() {
        return [this](std::span<const uint8_t> record, uint8_t trailer) {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back({Bytes(record.begin(), record.end()), trailer});
            cv_.notify_all();
        };
    }
    // Returns false when the time runs out. More records than asked for also satisfy it, so a test
    // that needs an exact number must check the list as well.
    bool waitFor(std::size_t count, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return received_.size() >= count; });
    }
    // Hands out a copy made under the lock, so a test can look through it while the server is
    // still adding records.
    std::vector<std::pair<Bytes, uint8_t>> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<Bytes, uint8_t>> received_;
};

class PipeTest : public ::testing::Test {
protected:
    std::string socketFile(const char* name = kPipe) const {
        return MessagePipe::socketPath(dir.str(), name);
    }
    bool socketExists(const char* name = kPipe) const {
        struct stat st {};
        return ::lstat(socketFile(name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }
    PublishResult publish(const Bytes& record, PublishRetry retry = recordPublishRetry(kOptionsPublishAttempts)) {
        return publishUserRecord(dir.str(), kPipe, record, kUserRecordTrailer, retry);
    }

    test::TempDir dir;
};

TEST_F(PipeTest, SocketPathKeepsPipeNamesInsideTheFolder) {
    EXPECT_EQ(MessagePipe::socketPath("/run/x", kPipe), std::string("/run/x/") + kPipe);
    EXPECT_EQ(MessagePipe::socketPath("/run/x/", "tarnbox_pipe_menu_xml"), "/run/x/tarnbox_pipe_menu_xml");
    for (const char* bad : {"", ".", "..", "../evil", "a/b"})
        EXPECT_EQ(MessagePipe::socketPath("/run/x", bad), "") << bad;
    // Only the first 80 bytes of a name count, never half a character.
    EXPECT_EQ(MessagePipe::socketPath("/r", std::string(100, 'p')), "/r/" + std::string(80, 'p'));
    EXPECT_EQ(MessagePipe::socketPath("/r", std::string(79, 'p') + "中"), "/r/" + std::string(79, 'p'));
    EXPECT_EQ(MessagePipe::socketPath("/" + std::string(120, 'd'), kPipe), "");
}

TEST_F(PipeTest, WithoutFolderThePipeLivesInThePrivateRuntimeFolder) {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.str());
    MessagePipe server, client;
    ASSERT_TRUE(server.create(kPipe));
    struct stat st {};
    ASSERT_EQ(::lstat((dir.str() + "/velumo/" + kPipe).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(::stat((dir.str() + "/velumo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(client.open(kPipe));
}

TEST_F(PipeTest, EachWriteArrivesAsOneMessage) {
    MessagePipe server(dir.str()), client(dir.str());
    ASSERT_TRUE(server.create(kPipe));
    ASSERT_TRUE(client.open(kPipe));  // before accept(): still counts
    ASSERT_TRUE(server.accept(1000));
    EXPECT_FALSE(socketExists()) << "a taken instance must leave the name to the next one";

    // Write waits until the peer read the message, so the writer runs aside.
    std::thread writer([&] {
        EXPECT_EQ(client.write("abc", 3), 3);
        EXPECT_EQ(client.write("de", 2), 2);
        EXPECT_EQ(client.write("0123456789", 10), 10);
        EXPECT_EQ(client.write("xy", 2), 2);
        EXPECT_EQ(client.write("z", 1), 1);
    });
    char buf[64] = {};
    EXPECT_EQ(server.read(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(server.read(buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "de");
    // A short buffer takes the head of a message; the next read starts at
    // the next message.
    EXPECT_EQ(server.read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // With the all-flag reads go on across messages until the buffer is full.
    EXPECT_EQ(server.read(buf, 3, true), 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    writer.join();

    // The answer direction works the same.
    std::thread answer([&] { EXPECT_EQ(server.write("ok", 2), 2); });
    EXPECT_EQ(client.read(buf, sizeof buf), 2);
    answer.join();

    server.close();
    EXPECT_EQ(client.read(buf, sizeof buf), 0) << "end of the connection";
    EXPECT_FALSE(server.connected());
}

TEST_F(PipeTest, CreateOnAConnectedObjectFailsAndLeavesTheConnection) {
    MessagePipe server(dir.str()), client(dir.str());
    ASSERT_TRUE(server.create(kPipe));
    ASSERT_TRUE(client.open(kPipe));
    ASSERT_TRUE(server.accept(1000));

    EXPECT_FALSE(server.create(kPipe));
    EXPECT_EQ(server.lastError(), EISCONN);
    EXPECT_FALSE(client.create("other_pipe"));
    EXPECT_EQ(client.lastError(), EISCONN);
    EXPECT_FALSE(socketExists()) << "the failed create() must not have made an instance";
    EXPECT_FALSE(socketExists("other_pipe"));

    ASSERT_TRUE(server.connected());
    ASSERT_TRUE(client.connected());
    std::thread writer([&] { EXPECT_EQ(client.write("still", 5), 5); });
    char buf[16];
    EXPECT_EQ(server.read(buf, sizeof buf), 5);
    writer.join();
    EXPECT_EQ(std::string(buf, 5), "still");
}

// A message is only written when the server took it; a writer must never
// count a message as delivered that was thrown away.
TEST_F(PipeTest, WriteReportsMessagesThePeerNeverRead) {
    struct Case {
        const char* name;
        bool accept;  // server took the client before going away
        bool closes;  // server goes away (else just never reads)
        int expectedError;
    };
    const Case cases[] = {
        {"instance closed with the client still waiting", false, true, ECONNRESET},
        {"client disconnected unread", true, true, ECONNRESET},
        {"server holds the message unread", true, false, ETIMEDOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessagePipe server(dir.str()), client(dir.str());
        ASSERT_TRUE(server.create(kPipe));
        ASSERT_TRUE(client.open(kPipe, MessagePipe::kAccessWrite));
        if (c.accept) {
            ASSERT_TRUE(server.accept(1000));
        }
        client.setIoTimeout(200);
        int written = -1;
        std::thread writer([&] { written = client.write("lost", 4); });
        if (c.closes) {
            // Give the message time to be on its way; should the close still
            // come first, the send itself fails (EPIPE) and 0 holds as well.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            server.close();
        }
        writer.join();
        EXPECT_EQ(written, 0);
        if (client.lastError() != EPIPE || !c.closes) {
            EXPECT_EQ(client.lastError(), c.expectedError);
        }
    }
}

TEST_F(PipeTest, OpenFailsWhileTheInstanceIsTakenAndWithoutServer) {
    MessagePipe client(dir.str());
    EXPECT_FALSE(client.open(kPipe));
    EXPECT_EQ(client.lastError(), ENOENT);

    MessagePipe server(dir.str()), first(dir.str());
    ASSERT_TRUE(server.create(kPipe));
    ASSERT_TRUE(first.open(kPipe));
    ASSERT_TRUE(server.accept(1000));
    EXPECT_FALSE(client.open(kPipe)) << "one instance serves one client";
    EXPECT_FALSE(client.connected());
}

// The ways a socket file can already be there when a server starts.
TEST_F(PipeTest, LeftoverSocketFiles) {
    // A dead server's file: nobody listens on it any more.
    {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        socketFile().copy(addr.sun_path, sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
        ASSERT_TRUE(socketExists());
    }
    MessagePipe live(dir.str());
    ASSERT_TRUE(live.create(kPipe)) << "stale file replaced: " << live.lastError();

    // A live server's file is never taken over or removed.
    MessagePipe second(dir.str());
    EXPECT_FALSE(second.create(kPipe));
    EXPECT_EQ(second.lastError(), EADDRINUSE);
    ASSERT_TRUE(socketExists());
    second.close();
    ASSERT_TRUE(socketExists());
    {
        // The second server's look at the file was a connection that
        // carried nothing; the live one still serves its real client.
        ASSERT_TRUE(live.accept(1000));
        char c;
        EXPECT_EQ(live.read(&c, 1), 0);
        live.close();
    }

    // A file that is not a socket is left alone.
    const fs::path plain = dir.write("plain_pipe", "data");
    MessagePipe third(dir.str());
    EXPECT_FALSE(third.create("plain_pipe"));
    EXPECT_EQ(test::readFile(plain), "data");
}

TEST_F(PipeTest, PublishedRecordReachesTheHandlerWhole) {
    RecordSink sink;
    PipeServer server(dir.str(), kPipe, userRecordSession(sink.handler()));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(waitUntil([&] { return socketExists(); }));

    const Bytes record = patternRecord(3);
    const PublishResult r = publish(record);
    EXPECT_TRUE(r.sent);
    EXPECT_EQ(r.attempts, 1);
    ASSERT_TRUE(sink.waitFor(1));

    // A client that sends less than a record: the rest is zero.
    {
        MessagePipe client(dir.str());
        ASSERT_TRUE(waitUntil([&] { return client.open(kPipe, MessagePipe::kAccessWrite); }));
        EXPECT_EQ(client.write("\x01\x02\x03", 3), 3);
    }
    ASSERT_TRUE(sink.waitFor(2));
    EXPECT_TRUE(server.stop());

    const auto got = sink.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, record);
    EXPECT_EQ(got[0].second, 1);
    Bytes shortRecord(kUserRecordSize, 0);
    shortRecord[0] = 1, shortRecord[1] = 2, shortRecord[2] = 3;
    EXPECT_EQ(got[1].first, shortRecord);
    EXPECT_EQ(got[1].second, 0) << "no trailer came";
}

TEST_F(PipeTest, AHandlerThatThrowsDoesNotEndTheServing) {
    RecordSink sink;
    auto record = sink.handler();
    std::atomic<int> calls{0};
    PipeServer server(dir.str(), kPipe, userRecordSession([&](std::span<const uint8_t> r, uint8_t t) {
                          if (calls++ == 0)
                              throw std::runtime_error("bad record");
                          record(r, t);
                      }));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(waitUntil([&] { return socketExists(); }));
    EXPECT_TRUE(publish(patternRecord(1)).sent);
    EXPECT_TRUE(publish(patternRecord(2)).sent);
    ASSERT_TRUE(sink.waitFor(1));
    EXPECT_TRUE(server.stop());
    EXPECT_EQ(sink.received()[0].first, patternRecord(2));
}

TEST_F(PipeTest, PublishersAtTheSameMomentAllGetThrough) {
    RecordSink sink;
    PipeServer server(dir.str(), kPipe, userRecordSession(sink.handler()));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(waitUntil([&] { return socketExists(); }));

    constexpr int kPublishers = 4;
    std::atomic<int> ready{0};
    std::vector<PublishResult> results(kPublishers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPublishers; ++i)
        threads.emplace_back([&, i] {
            // Each thread spins until all four are up, so that their first tries collide on the
            // one instance and the retries have something to do.
            ++ready;
            while (ready < kPublishers) {
            }
            // Each thread writes only its own element and the vector keeps its size, so the
            // results need no lock; they are read after the joins.
            results[i] = publish(patternRecord(static_cast<uint8_t>(i * 50)));
        });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(sink.waitFor(kPublishers));
    server.stop();

    for (const auto& r : results)
        EXPECT_TRUE(r.sent) << "gave up after " << r.attempts << ", error " << r.lastError;
    // The order of arrival is open, so the records are compared as sets. A set would hide a record
    // delivered twice, which is why the plain count is checked too.
    std::set<Bytes> want, got;
    for (int i = 0; i < kPublishers; ++i)
        want.insert(patternRecord(static_cast<uint8_t>(i * 50)));
    for (const auto& [record, trailer] : sink.received()) {
        got.insert(record);
        EXPECT_EQ(trailer, 1);
    }
    EXPECT_EQ(sink.received().size(), static_cast<std::size_t>(kPublishers));
    EXPECT_EQ(got, want);
}

TEST_F(PipeTest, PublisherFindingTheInstanceTakenGetsThroughLater) {
    Event inHandler, release;
    RecordSink sink;
    auto record = sink.handler();
    PipeServer server(dir.str(), kPipe, userRecordSession([&](std::span<const uint8_t> r, uint8_t t) {
                          record(r, t);
                          inHandler.set();
                          release.wait(5000);  // holds the only instance
                      }));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(waitUntil([&] { return socketExists(); }));
    ASSERT_TRUE(publish(patternRecord(1)).sent);
    ASSERT_TRUE(inHandler.wait(5000));

    std::atomic<int> triesStarted{0};
    PublishResult second;
    std::thread publisher([&] {
        second = publishUserRecord(dir.str(), kPipe, patternRecord(2), kUserRecordTrailer,
                                   recordPublishRetry(kOptionsPublishAttempts), nullptr,
                                   [&] { ++triesStarted; return false; });
    });
    // The second try only starts after the first one failed.
    ASSERT_TRUE(waitUntil([&] { return triesStarted >= 2; }));
    release.set();
    publisher.join();
    EXPECT_TRUE(second.sent);
    EXPECT_GE(second.attempts, 2);
    ASSERT_TRUE(sink.waitFor(2));
    server.stop();
    EXPECT_EQ(sink.received()[1].first, patternRecord(2));
}

struct RetryCase {
    const char* publisher;
    PublishRetry retry;
    bool onStop;
};

TEST_F(PipeTest, WithoutServerPublishGivesUpAfterItsAttempts) {
    const RetryCase cases[] = {
        {"options dialog", recordPublishRetry(kOptionsPublishAttempts), true},
        {"presence notice", kPresenceNoticeRetry, false},
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.publisher);
        StopSignal stop;
        const uint32_t start = tickCount();
        const PublishResult r = publishUserRecord(dir.str(), kPipe, patternRecord(0), 1, c.retry,
                                                  c.onStop ? &stop : nullptr);
        const uint32_t elapsed = tickCount() - start;
        EXPECT_FALSE(r.sent);
        EXPECT_EQ(r.attempts, c.retry.attempts);
        EXPECT_EQ(r.lastError, ENOENT);
        const uint32_t waits = static_cast<uint32_t>((c.retry.attempts - 1) * c.retry.waitMs);
        EXPECT_GE(elapsed, waits - 10);
        EXPECT_LT(elapsed, waits + waits / 2 + 300);
    }
}

TEST_F(PipeTest, PublishStopsWhenTheOwnerIsStopping) {
    StopSignal stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.stop();
    });
    const uint32_t start = tickCount();
    const PublishResult r =
        publishUserRecord(dir.str(), kPipe, patternRecord(0), 1,
                          recordPublishRetry(kOptionsPublishAttempts), &stop);
    const uint32_t elapsed = tickCount() - start;
    stopper.join();
    EXPECT_FALSE(r.sent);
    EXPECT_LE(r.attempts, 2);
    EXPECT_LT(elapsed, 1000u) << "the stop must end the wait";
}

TEST_F(PipeTest, MenuClientGetsTextLengthTextBlockLengthAndBlock) {
    struct Case {
        const char* name;
        MenuContent content;
        std::string textBytes;  // as sent, with the terminating zero
    };
    const Case cases[] = {
        {"empty text", {}, std::string(1, '\0')},
        {"chinese text", {"菜单", {1, 2, 3, 0xA0B0C0D0}}, toGb18030("菜单") + '\0'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeServer server(dir.str(), kMenuPipeName, menuSession([&] { return c.content; }));
        ASSERT_TRUE(server.start());
        MessagePipe client(dir.str());
        ASSERT_TRUE(waitUntil([&] { return client.open(kMenuPipeName); }));

        uint8_t buf[64];
        ASSERT_EQ(client.read(buf, sizeof buf), 4);
        EXPECT_EQ(le32(buf), c.textBytes.size());
        ASSERT_EQ(client.read(buf, sizeof buf), static_cast<int>(c.textBytes.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), c.textBytes.size()), c.textBytes);
        ASSERT_EQ(client.read(buf, sizeof buf), 4);
        EXPECT_EQ(le32(buf), 20u);
        ASSERT_EQ(client.read(buf, sizeof buf), 20);
        EXPECT_EQ(le32(buf), 20u);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(le32(buf + 4 + 4 * i), c.content.status[i]);
        EXPECT_EQ(client.read(buf, sizeof buf), 0) << "the server closes after the block";
        EXPECT_TRUE(server.stop());
    }
}

TEST_F(PipeTest, StopWakesTheServingThread) {
    RecordSink sink;
    // Waiting for a client.
    {
        PipeServer server(dir.str(), kPipe, userRecordSession(sink.handler()));
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(waitUntil([&] { return socketExists(); }));
        const uint32_t start = tickCount();
        EXPECT_TRUE(server.stop(1000));
        EXPECT_LT(tickCount() - start, 500u);
        EXPECT_FALSE(socketExists()) << "the name goes with the server";
    }
    // Waiting for a client's message, well inside the read time-out.
    {
        PipeServer server(dir.str(), kPipe, userRecordSession(sink.handler()));
        ASSERT_TRUE(server.start());
        MessagePipe silent(dir.str());
        ASSERT_TRUE(waitUntil([&] { return silent.open(kPipe); }));
        ASSERT_TRUE(waitUntil([&] { return !socketExists(); })) << "accepted";
        const uint32_t start = tickCount();
        EXPECT_TRUE(server.stop(1000));
        EXPECT_LT(tickCount() - start, 500u);
    }
    EXPECT_TRUE(sink.received().empty()) << "an interrupted read hands nothing over";
}

// Runs in a child that has become user nobody. 0 when both refusals held.
int strangerClient(const std::string& folder, const std::string& path) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        return 10;
    // A raw client: the server must cut it off without reading its message.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return 11;
    uint8_t record[kUserRecordSize] = {9, 9, 9};
    // The cut may come before the send or after it.
    if (::send(fd, record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return 13;
        char c;
        if (::recv(fd, &c, 1, 0) > 0)
            return 14;
    } else if (errno != EPIPE && errno != ECONNRESET) {
        return 12;
    }
    ::close(fd);
    // Our own client refuses a server of another user.
    MessagePipe pipe(folder);
    if (pipe.open(kPipe, MessagePipe::kAccessWrite))
        return 15;
    return pipe.lastError() == EACCES ? 0 : 16;
}

TEST_F(PipeTest, ClientsOfAnotherUserAreRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    // Forked before any thread runs; the child waits until the server listens.
    test::HeldChild child([&] { return strangerClient(dir.str(), socketFile()); });
    ASSERT_TRUE(child.forked());

    RecordSink sink;
    PipeServer server(dir.str(), kPipe, userRecordSession(sink.handler()));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(waitUntil([&] { return socketExists(); }));
    // Let the stranger reach the socket: only the credential check stands
    // in its way now.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    // Connecting to a Unix socket on Linux needs write permission on its file and search
    // permission on the folders above it, so both are opened. The file must already exist for
    // this, hence the wait before.
    fs::permissions(socketFile(), fs::perms::all);
    // Released only after the permissions are open. Earlier the stranger could fail at its connect
    // with code 11, and the credential check would not be reached.
    ASSERT_TRUE(child.go());
    EXPECT_EQ(child.wait(), 0);

    // Our own user is still served, and the stranger's record never came.
    const Bytes record = patternRecord(77);
    EXPECT_TRUE(publish(record).sent);
    // The server has to be serving again after turning the stranger away. As this is checked after
    // the child has ended, a record from it would show up as an extra entry in the list.
    ASSERT_TRUE(sink.waitFor(1));
    server.stop();
    const auto got = sink.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, record);
}

TEST(PeerCredentials, SameUserOnBothEndsOfAPair) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    // Both ends of the pair were made by this process, so each reports the same user to the other.
    EXPECT_TRUE(peerIsSameUser(fds[0]));
    EXPECT_TRUE(peerIsSameUser(fds[1]));
    ::close(fds[0]);
    ::close(fds[1]);
    // When the credentials cannot be read, as with an invalid descriptor, the answer is no, so a
    // failed look-up refuses the peer.
    EXPECT_FALSE(peerIsSameUser(-1));
}

}  // namespace
}  // namespace velumo
