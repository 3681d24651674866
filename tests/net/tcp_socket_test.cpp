/*
 * Drives TcpSocket over real loopback connections and checks the contract its callers lean on:
 * return counts, error codes, message labels, state values and elapsed time. Most tests take a
 * connected client and server from LoopbackPair; those about listening, refusal or resets build
 * their sockets by hand. Two outcomes of waiting are kept apart throughout: no byte within the
 * time is a plain 0, while a record that began and did not finish raises SocketError with
 * kTimedOut. The same failure is then expected in lastError() and failureText() until a close.
 * Time is checked with wide margins, since the kernel and the scheduler add delays of their own.
 */
#include "net/tcp_socket.h"
#include "platform/socket_errors.h"
#include "support/loopback_pair.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velumo {
namespace {

using test::closedLoopbackPort;
using test::LoopbackPair;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot bend a measurement. The cast drops
// fractions, 999.9 ms becoming 999, which is one reason lower bounds sit below the nominal time.
int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool startsWith(const std::string& s, const std::string& prefix) {
    // A string shorter than the prefix compares unequal rather than throwing, because position 0
    // is valid even in an empty string.
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Runs `call`, expecting a SocketError; returns it.
SocketError expectFailure(const std::function<void()>& call) {
    try {
        call();
    } catch (const SocketError& e) {
        return e;
    }
    // Not fatal: the test goes on with an empty error of code 0, so the caller's own checks of
    // code and label fail as well. An exception of another type is not caught here and passes
    // through to gtest.
    ADD_FAILURE() << "no SocketError raised";
    return SocketError("", 0);
}

TEST(TcpSocket, ReadOfZeroBytesDoesNotTouchTheSocket) {
    TcpSocket none;  // no handle at all: any wait would fail
    char c = 'x';
    // With a time-out of -1 the size has to be looked at before the wait; otherwise this call
    // would fail on the missing handle instead of returning 0.
    EXPECT_EQ(none.read(&c, 0, -1), 0);
    EXPECT_EQ(c, 'x');

    LoopbackPair p;
    ASSERT_EQ(p.server.write("ab", 2, 1), 2);
    EXPECT_EQ(p.client.read(&c, 0, 1), 0);
    ASSERT_EQ(p.client.read(&c, 1, 1), 1);
    EXPECT_EQ(c, 'a');  // the zero-byte read consumed nothing
}

TEST(TcpSocket, PollOnceOnAnIdleSocketReturnsZeroAndLeavesTheBuffer) {
    LoopbackPair p;
    char buf[4];
    // A recognisable fill shows whether a poll that returns 0 wrote into the buffer anyway.
    std::memset(buf, 0xAA, sizeof buf);
    const auto start = Clock::now();
    EXPECT_EQ(p.client.read(buf, 4, 0), 0);
    EXPECT_EQ(p.client.readAvailable(buf, 4, 0), 0);
    // Covers both polls together. The extra time that a polled read grants the rest of a record
    // must not start when no first byte is there.
    EXPECT_LT(msSince(start), 200);
    for (char b : buf) {
        EXPECT_EQ(static_cast<unsigned char>(b), 0xAA);
    }
    EXPECT_EQ(p.client.lastError(), 0);
    // The connection is still good after the empty polls.
    ASSERT_EQ(p.server.write("wxyz", 4, 0), 4);
    ASSERT_EQ(p.client.read(buf, 4, 1), 4);
    EXPECT_EQ(std::string(buf, 4), "wxyz");
}

TEST(TcpSocket, WaitTimeOutIsNotAFailure) {
    LoopbackPair p;
    char buf[4];
    const auto start = Clock::now();
    EXPECT_EQ(p.client.read(buf, 4, 1), 0);
    // Shows that the 0 came from waiting out the second and not from an early return; 100 ms are
    // left as slack.
    EXPECT_GE(msSince(start), 900);
    EXPECT_EQ(p.client.lastError(), 0);
    EXPECT_TRUE(p.client.failureText().empty());
}

TEST(TcpSocket, OrderlyCloseAfterThreeOfFourBytesGivesAShortCount) {
    LoopbackPair p;
    ASSERT_EQ(p.server.write("abc", 3, 1), 3);
    ASSERT_TRUE(p.server.close());
    char buf[4] = {};
    // The close ends the stream behind the three bytes, so the read stops short with the count so
    // far. The same three bytes from a peer that stayed connected but silent would be a time-out
    // failure.
    EXPECT_EQ(p.client.read(buf, 4, 1), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(p.client.lastError(), 0);
}

TEST(TcpSocket, ResetByThePeerRaisesWithTheResetCode) {
    TcpSocket listener;
    listener.create();
    listener.bind(0);
    listener.listen(5);
    TcpSocket client;
    client.create();
    // Succeeds before anything has called accept, because the kernel completes the handshake from
    // the listen backlog. That lets one thread play both ends.
    client.connect("127.0.0.1", listener.localPort());
    // The server end, closed with a zero linger time: the client gets a reset.
    const int fd = ::accept(listener.handle(), nullptr, nullptr);
    ASSERT_GE(fd, 0);
    // Linger switched on with zero seconds makes close() drop the connection with a reset instead
    // of the usual orderly end. Without it the client's read would just return 0.
    const linger lg{1, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    ASSERT_EQ(::close(fd), 0);

    char buf[4];
    const SocketError e = expectFailure([&] { client.read(buf, 4, 1); });
    EXPECT_EQ(e.code(), sockerr::kConnectionReset);
    EXPECT_EQ(client.lastError(), sockerr::kConnectionReset);
    EXPECT_TRUE(startsWith(e.what(), "Read.no.1:")) << e.what();
    EXPECT_NE(std::string(e.what()).find(sockerr::text(sockerr::kConnectionReset)), std::string::npos) << e.what();
    // The exception and the socket must tell the same story, so code that only holds the socket
    // can still report the failure.
    EXPECT_EQ(client.failureText(), e.what());
    EXPECT_TRUE(client.close());
}

TEST(TcpSocket, StalledReadAfterTheFirstByteTimesOutAsTimedOut) {
    LoopbackPair p;
    ASSERT_TRUE(p.client.setIoTimeouts(200));
    ASSERT_EQ(p.server.write("a", 1, 1), 1);
    char buf[4];
    const auto start = Clock::now();
    const SocketError e = expectFailure([&] { p.client.read(buf, 4, 1); });
    // The bound fits a stall ended by the 200 ms socket time-out as well as one ended by the
    // read's own second; it does not tell the two apart.
    EXPECT_LT(msSince(start), 1500);
    EXPECT_EQ(e.code(), sockerr::kTimedOut);
    EXPECT_TRUE(startsWith(e.what(), "Read.no.1:recv_size=1,")) << e.what();
}

// The time-out of a read covers the whole record: a peer that sends part of
// it and stalls, or trickles it a byte at a time, is cut off when it runs
// out; nothing at all within the time is still a plain 0.
TEST(TcpSocket, TheTimeOutOfAReadCoversTheWholeRecord) {
    struct Case {
        const char* name;
        int record;        // bytes asked for
        int t;             // seconds
        int sent;          // bytes the peer sends
        int firstGapMs;    // before the first byte
        int gapMs;         // between the others
        bool fails;        // a time-out failure, else the whole record
        int minMs, maxMs;  // when the read returns
    };
    // The limits follow from when the last needed byte arrives. Ten bytes 300 ms apart need 2700
    // ms, so a 1 s read is cut off with about four of them in. Four bytes 100 ms apart are
    // complete after 300 ms, well within 2 s. In the polled case the fourth byte is sent at 900
    // ms, but the read starts some 50 ms after the writer, hence a minimum of 750.
    const Case cases[] = {
        {"stalls after the first byte", 4, 1, 1, 0, 0, true, 900, 1600},
        {"trickles past the time-out", 10, 1, 10, 0, 300, true, 900, 1600},
        {"trickles within the time-out", 4, 2, 4, 0, 100, false, 250, 1500},
        {"polled, the rest follows in time", 4, 0, 4, 0, 300, false, 750, TcpSocket::kPolledRestMs},
        {"polled, the rest never comes", 4, 0, 2, 0, 0, true, TcpSocket::kPolledRestMs - 100,
         TcpSocket::kPolledRestMs + 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair p;
        const int peer = p.server.handle();
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.firstGapMs));
            for (int i = 0; i < c.sent; ++i) {
                if (i > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));
                }
                // The value gives the position: a whole record of four must run from 'a' to 'd',
                // which the checks on the first and last byte rely on. MSG_NOSIGNAL turns a send
                // on a broken connection into an error instead of a signal that would end the test
                // program.
                const char b = static_cast<char>('a' + i);
                ::send(peer, &b, 1, MSG_NOSIGNAL);
            }
        });
        if (c.t == 0) {  // the first byte is there when the poll looks
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::vector<char> buf(static_cast<size_t>(c.record));
        const auto start = Clock::now();
        // Stays -1 if the read raises, so a failure cannot be mistaken for a count.
        int got = -1;
        bool failed = false;
        try {
            got = p.client.read(buf.data(), c.record, c.t);
        } catch (const SocketError& e) {
            failed = true;
            EXPECT_EQ(e.code(), sockerr::kTimedOut);
            EXPECT_TRUE(startsWith(e.what(), "Read.no.1:recv_size=")) << e.what();
        }
        // Taken before the join, which waits for the writer to finish: in the slow trickle that is
        // about 2.7 s, far beyond the 1600 ms allowed for the read.
        const int64_t took = msSince(start);
        writer.join();
        EXPECT_EQ(failed, c.fails);
        if (!c.fails) {
            EXPECT_EQ(got, c.record);
            EXPECT_EQ(buf[0], 'a');
            EXPECT_EQ(buf[static_cast<size_t>(c.record) - 1], static_cast<char>('a' + c.record - 1));
        }
        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
    }
}

TEST(TcpSocket, OneDeadlineSpansTheReadsOfOneRecord) {
    LoopbackPair p;
    const auto start = Clock::now();
    // A fixed point in time, not a length, so handing it to several reads does not extend it.
    const Deadline by = Deadline::inMs(1000);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        p.server.write("abc", 3, 1);
    });
    char buf[4];
    // Three bytes arrive at 500 ms and this read takes two. The next finds the third waiting,
    // lacks a fourth and must give up at 1000 ms, counted from the deadline's creation.
    ASSERT_EQ(p.client.read(buf, 2, by), 2);
    // The second part began within the deadline but cannot finish by it; a
    // time-out of its own would have run until 1.5 s.
    const SocketError e = expectFailure([&] { p.client.read(buf, 2, by); });
    EXPECT_EQ(e.code(), sockerr::kTimedOut);
    EXPECT_GE(msSince(start), 950);
    EXPECT_LT(msSince(start), 1300);
    writer.join();
}

TEST(TcpSocket, ReadPartGivesWhatCameAndTellsAClose) {
    LoopbackPair p;
    ASSERT_EQ(p.server.write("xyz", 3, 1), 3);
    char buf[8];
    // Starts as true so that the first call has to clear it; a readPart that left the flag alone
    // would be noticed.
    bool closed = true;
    EXPECT_EQ(p.client.readPart(buf, 8, Deadline::inMs(300), &closed), 3);
    EXPECT_FALSE(closed);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    ASSERT_TRUE(p.server.close());
    EXPECT_EQ(p.client.readPart(buf, 8, Deadline::inMs(300), &closed), 0);
    EXPECT_TRUE(closed);
}

TEST(TcpSocket, AWriteToAPeerThatStopsReadingEndsAtItsTimeOut) {
    LoopbackPair p;
    // 64 MiB still fits the int that write() takes. Nothing reads the server end, so the kernel's
    // buffers fill and the write has to stop at its one second.
    std::vector<char> data(64 << 20, 'w');  // far more than both socket buffers
    const auto start = Clock::now();
    const SocketError e =
        expectFailure([&] { p.client.write(data.data(), static_cast<int>(data.size()), 1); });
    EXPECT_EQ(e.code(), sockerr::kTimedOut);
    EXPECT_TRUE(startsWith(e.what(), "Write.no.1: ")) << e.what();
    EXPECT_GE(msSince(start), 900);
    EXPECT_LT(msSince(start), 2500);
}

TEST(TcpSocket, AcceptedConnectionsFindAVanishedPeerWithinMinutes) {
    LoopbackPair p;
    int on = 0, idle = 0, interval = 0, probes = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(p.server.handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    ASSERT_EQ(::getsockopt(p.server.handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
    ASSERT_EQ(::getsockopt(p.server.handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len), 0);
    ASSERT_EQ(::getsockopt(p.server.handle(), IPPROTO_TCP, TCP_KEEPCNT, &probes, &len), 0);
    // Longest silence before the kernel gives up: the idle time, then one interval for each
    // unanswered probe. Linux's usual 7200 + 75 * 9 gives 7875 s, while 60 + 10 * 5 would give 110
    // and pass.
    EXPECT_EQ(on, 1);
    // The system's default would be over two hours of silence.
    EXPECT_LE(idle + interval * probes, 180);
    EXPECT_GE(idle, 30) << "probes on a connection that is merely quiet";
}

TEST(TcpSocket, TimedConnectToABacklogThatNeverAcceptsTimesOut) {
    TcpSocket listener;
    listener.create();
    listener.bind(0);
    listener.listen(0);
    const uint16_t port = listener.localPort();
    // Fill the accept queue; once it is full the kernel drops new SYNs and a
    // connect hangs.
    std::vector<std::unique_ptr<TcpSocket>> fillers;
    // How many connects succeed first depends on the kernel's queue, so the loop tries up to 16
    // and ends at the first time-out. Reaching the end without one fails the test.
    for (int i = 0; i < 16; ++i) {
        auto s = std::make_unique<TcpSocket>();
        s->create();
        const auto start = Clock::now();
        try {
            s->connectTimed("127.0.0.1", port, 1);
        } catch (const SocketError& e) {
            EXPECT_TRUE(startsWith(e.what(), "Connect.no.1.time out:")) << e.what();
            EXPECT_EQ(e.code(), sockerr::kTimedOut);
            EXPECT_GE(msSince(start), 900);
            EXPECT_LT(msSince(start), 2500);
            // A timed-out connect leaves the socket created but not connected: it still holds a
            // handle, which close() then has to release.
            EXPECT_EQ(s->state(), TcpSocket::kCreated);
            EXPECT_TRUE(s->close());
            EXPECT_EQ(s->state(), TcpSocket::kNone);
            return;
        }
        // States add up: a connected client carries kCreated and kConnected together. The socket
        // then moves into fillers so that its connection stays open while later ones are tried.
        EXPECT_EQ(s->state(), TcpSocket::kCreated + TcpSocket::kConnected);
        fillers.push_back(std::move(s));
    }
    FAIL() << "no connect timed out";
}

TEST(TcpSocket, ConnectToAClosedPortIsRefusedAndTheSocketStaysClosable) {
    const uint16_t port = closedLoopbackPort();
    struct Case {
        const char* name;
        int t;
        const char* label;
    };
    // A negative time-out and a positive one fail under different labels. The whole message is
    // compared, so the label must be followed directly by the system text, with nothing between.
    const Case cases[] = {
        {"blocking", -1, "Connect.no.1 2:"},
        {"timed", 1, "Connect.no.4.setmode4 out:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpSocket s;
        ASSERT_TRUE(s.create());
        const SocketError e = expectFailure([&] { s.connectTimed("127.0.0.1", port, c.t); });
        EXPECT_EQ(e.code(), sockerr::kConnectionRefused);
        EXPECT_EQ(s.lastError(), sockerr::kConnectionRefused);
        EXPECT_EQ(std::string(e.what()), c.label + sockerr::text(sockerr::kConnectionRefused));
        EXPECT_EQ(s.state(), TcpSocket::kCreated);
        EXPECT_TRUE(s.close());
        EXPECT_TRUE(s.failureText().empty());
    }
}

TEST(TcpSocket, CloseTwiceOnlyResetsTheSecondTime) {
    LoopbackPair p;
    EXPECT_EQ(p.client.state(), TcpSocket::kCreated + TcpSocket::kConnected);
    EXPECT_EQ(p.server.state(), TcpSocket::kAccepted);
    EXPECT_TRUE(p.client.close());
    EXPECT_EQ(p.client.state(), TcpSocket::kNone);
    EXPECT_EQ(p.client.handle(), -1);
    EXPECT_TRUE(p.client.close());
    // The peer saw an orderly close.
    char c;
    // A time-out would also return 0; the check of lastError() below rules out a reset, which
    // would have raised.
    EXPECT_EQ(p.server.read(&c, 1, 1), 0);
    EXPECT_EQ(p.server.lastError(), 0);
}

TEST(TcpSocket, AttachTakesOverTheConnection) {
    LoopbackPair p;
    TcpSocket taker;
    taker.attach(p.server);
    EXPECT_EQ(p.server.state(), TcpSocket::kNone);
    EXPECT_EQ(taker.state(), TcpSocket::kAccepted);
    EXPECT_TRUE(p.server.close());  // must not close the taken-over handle

    // Traffic in both directions shows that the handle outlived the close of its former owner.
    ASSERT_EQ(taker.write("ping", 4, 1), 4);
    char buf[4];
    ASSERT_EQ(p.client.read(buf, 4, 1), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(p.client.write("pong", 4, 1), 4);
    ASSERT_EQ(taker.read(buf, 4, 1), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    EXPECT_STREQ(taker.peerIpText(), "127.0.0.1");
}

TEST(TcpSocket, ConnectByNameAndPeerText) {
    TcpSocket listener;
    listener.create();
    listener.bind(0);
    listener.listen(5);
    TcpSocket client;
    client.create();
    ASSERT_TRUE(client.connectTimed("localhost", listener.localPort(), 2));
    EXPECT_STREQ(client.peerIpText(), "127.0.0.1");
    TcpSocket server;
    ASSERT_TRUE(listener.accept(server));
    EXPECT_STREQ(server.peerIpText(), "127.0.0.1");
    // sin_port is in network byte order and localPort() in host order, so one side must be
    // converted.
    EXPECT_EQ(ntohs(client.peerAddress().sin_port), listener.localPort());
}

TEST(TcpSocket, UseAfterCloseFailsInsteadOfWaitingForever) {
    TcpSocket s;
    char c;
    // The -1 sets no limit, so a wait on a socket without a handle could hang for good. The error
    // must carry the label of the wait, not the Read.no.1 of a failed receive.
    const SocketError e = expectFailure([&] { s.read(&c, 1, -1); });
    EXPECT_TRUE(startsWith(e.what(), "JugeTime.no.1")) << e.what();
    EXPECT_EQ(e.code(), EBADF);
}

TEST(TcpSocket, ReadAvailableTakesWhatIsThereUpToTheLimit) {
    LoopbackPair p;
    std::string big(2000, 'q');
    for (size_t i = 0; i < big.size(); ++i) {
        // The repeating alphabet makes a lost or doubled byte show at the seam: byte 1024 must be
        // 'k', since 1024 % 26 is 10.
        big[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(p.server.write("hello", 5, 1), 5);
    char buf[1024];
    const auto start = Clock::now();
    EXPECT_EQ(p.client.readAvailable(buf, sizeof buf, 1), 5);
    EXPECT_LT(msSince(start), 500);  // did not wait for the buffer to fill
    EXPECT_EQ(std::string(buf, 5), "hello");

    ASSERT_EQ(p.server.write(big.data(), 2000, 1), 2000);
    // Gives all 2000 bytes time to arrive, so that the next call is limited by the buffer and not
    // by what has come in. It takes 1024 and leaves exactly 976.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(p.client.readAvailable(buf, sizeof buf, 1), 1024);
    std::string rest(976, '\0');
    ASSERT_EQ(p.client.read(rest.data(), 976, 1), 976);
    EXPECT_EQ(std::string(buf, 1024) + rest, big);
}

TEST(TcpSocket, LargeBuffersRoundTrip) {
    LoopbackPair p;
    const int size = 8 * 1024 * 1024 + 123;
    std::vector<char> out(static_cast<size_t>(size));
    // The fixed seed gives the same bytes on every run, so a mismatch can be repeated.
    std::mt19937 rng(42);
    for (char& c : out) {
        c = static_cast<char>(rng());
    }
    int written = 0;
    // Needs its own thread: more than 8 MB does not fit the socket buffers, so the write can
    // finish only while the other end reads. The result is looked at only after the join, which
    // makes it visible to this thread.
    std::thread writer([&] { written = p.client.write(out.data(), size, 5); });
    std::vector<char> in(static_cast<size_t>(size));
    // In bulk-transfer chunks, as the transfer code reads.
    int got = 0;
    while (got < size) {
        // 8388731 bytes make 204 full chunks and a last one of 32891. Asking for a full chunk at
        // the end would wait for bytes that are not coming.
        const int chunk = std::min(40960, size - got);
        const int r = p.server.read(in.data() + got, chunk, 5);
        ASSERT_EQ(r, chunk);
        got += r;
    }
    writer.join();
    EXPECT_EQ(written, size);
    EXPECT_TRUE(in == out);

    // And one read of the whole buffer the other way.
    std::thread back([&] { written = p.server.write(in.data(), size, 5); });
    std::vector<char> again(static_cast<size_t>(size));
    EXPECT_EQ(p.client.read(again.data(), size, 5), size);
    back.join();
    EXPECT_EQ(written, size);
    EXPECT_TRUE(again == out);
}

TEST(TcpSocket, WriteToAResetPeerRaises) {
    LoopbackPair p;
    ASSERT_TRUE(p.server.close());
    std::vector<char> data(1 << 20, 'z');
    // The first write may still be taken by the kernel; the reset that answers
    // it makes a later one fail.
    const SocketError e = expectFailure([&] {
        for (int i = 0; i < 50; ++i) {
            p.client.write(data.data(), static_cast<int>(data.size()), 1);
        }
    });
    EXPECT_TRUE(startsWith(e.what(), "Write.no.1: ")) << e.what();
    // Which code appears depends on when the reset arrives relative to the write. Either way it
    // must come as a SocketError and not as SIGPIPE, which by default ends the process.
    EXPECT_TRUE(e.code() == EPIPE || e.code() == sockerr::kConnectionReset) << e.code();
}

}  // namespace
}  // namespace velumo
