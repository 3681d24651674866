/*
 * Tests handing a text to an already running instance over a Unix stream socket. The sender finds
 * the socket in a folder and sends one message, a header and a zero-terminated text; the receiver
 * passes the text to its handler, directly or through a poster, and answers only after that. A
 * refused message gets no answer, only a closed connection. A receiver must be started before
 * find() can succeed, and each send() needs a find() of its own. rawExchange bypasses the sender,
 * so that malformed messages can be sent too.
 */
#include "app/handoff.h"
#include "platform/little_endian.h"
#include "platform/unix_socket.h"
#include "support/child_runs.h"
#include "support/handoff_sink.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace velumo {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Sends `message` as a plain stream client, then reads until the receiver
// closes. What came back; nothing when the receiver cut the client off.
Bytes rawExchange(const std::string& path, const Bytes& message, bool closeEarly = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = unixAddress(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        // An empty result also stands for a refusal, so a failed connection has to be reported as
        // a failure of its own.
        ADD_FAILURE() << "no receiver at " << path;
        return {};
    }
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    // Closes the sending direction only: the receiver sees that no more bytes will come, while an
    // answer could still be read. Without it a message cut short would leave the receiver waiting
    // for the rest.
    if (closeEarly)
        ::shutdown(fd, SHUT_WR);
    Bytes answer;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The limit applies to each wait, so a receiver that hangs fails the test instead of
        // blocking it.
        if (::poll(&p, 1, 5000) != 1) {
            ADD_FAILURE() << "the receiver neither answered nor closed";
            break;
        }
        uint8_t buf[64];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close. A negative value can be a reset, as when the receiver closes
        // with bytes still unread; both mean that no more answer comes.
        if (n <= 0)
            break;
        answer.insert(answer.end(), buf, buf + n);
    }
    ::close(fd);
    return answer;
}

// A header of zeros with just the text length at offset 8. The length is signed, so that a
// negative one can be sent as well.
Bytes headerWith(int32_t n) {
    Bytes h(kHandOffHeaderSize, 0);
    le::putI32(h.data() + 8, n);
    return h;
}

// The full reply to a handled message, the number 1 in four little-endian bytes.
const Bytes kAnswer = {1, 0, 0, 0};

class HandOffTest : public ::testing::Test {
protected:
    std::string socketFile() const { return handOffSocketPath(dir.str()); }
    bool socketExists() const {
        struct stat st {};
        // lstat does not follow links, so a link to a socket elsewhere would not count.
        return ::lstat(socketFile().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    }

    test::TempDir dir;
    test::TextSink sink;
};

TEST_F(HandOffTest, MessageIsTheHeaderThenTheTextWithItsZero) {
    // 20 bytes of header and the terminating zero, which is sent even for an empty text.
    EXPECT_EQ(handOffMessage(""), Bytes(21, 0));
    EXPECT_EQ(handOffMessage("/a|b"),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '/', 'a', '|', 'b', 0}));
    // n counts bytes, little-endian, beyond one byte as well.
    const std::string path = "/home/u/" + std::string(300, 'x') + "报告.txt";
    const Bytes m = handOffMessage(path);
    ASSERT_EQ(m.size(), 20 + path.size() + 1);
    // The path has 8 + 300 + 6 + 4 = 318 bytes, as the two Chinese characters take three each.
    // That is 0x013E, stored as 3E 01 00 00, so a length written into one byte only would be
    // caught.
    EXPECT_EQ(le::getI32(m.data() + 8), static_cast<int32_t>(path.size()));
    EXPECT_EQ(Bytes(m.begin(), m.begin() + 8), Bytes(8, 0));
    EXPECT_EQ(Bytes(m.begin() + 12, m.begin() + 20), Bytes(8, 0));
    EXPECT_EQ(std::string(m.begin() + 20, m.end() - 1), path);
    EXPECT_EQ(m.back(), 0);
}

TEST_F(HandOffTest, SocketIsNamedAfterTheWindowClass) {
    EXPECT_EQ(handOffSocketPath("/run/user/1000/velumo"), "/run/user/1000/velumo/Q4RW_VELUMOT");
    // A slash at the end of the folder is not doubled.
    EXPECT_EQ(handOffSocketPath("/run/x/"), "/run/x/Q4RW_VELUMOT");
    EXPECT_EQ(handOffSocketPath(""), "");
    // The path would be longer than the 108 bytes a Linux socket address holds. The result is
    // empty and not a shortened path, which would name some other file.
    EXPECT_EQ(handOffSocketPath("/" + std::string(120, 'd')), "");
}

TEST_F(HandOffTest, SenderHandsTheTextOverAndReturnsOnceItWasHandled) {
    HandOffReceiver receiver(dir.str(), [&](const std::string& text) {
        // The pause makes the waiting measurable: a send that returned early would find the sink
        // empty and less than 200 ms gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sink.add(text);
    });
    ASSERT_TRUE(receiver.start());
    HandOffSender sender(dir.str());
    ASSERT_TRUE(sender.find());
    const auto start = Clock::now();
    EXPECT_TRUE(sender.send("/home/u/a b.txt|/home/u/文件夹"));
    // Synchronous: the text was handled before send returned.
    EXPECT_EQ(sink.texts(), (std::vector<std::string>{"/home/u/a b.txt|/home/u/文件夹"}));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
    // The connection is used up; an empty text only brings the window forward.
    EXPECT_FALSE(sender.send("again"));
    ASSERT_TRUE(sender.find());
    EXPECT_TRUE(sender.send(""));
    EXPECT_EQ(sink.texts(), (std::vector<std::string>{"/home/u/a b.txt|/home/u/文件夹", ""}));
}

TEST_F(HandOffTest, ReceiverReadsOnlyTheZeroTerminatedTextOfWellFormedMessages) {
    HandOffReceiver receiver(dir.str(), sink.handler());
    ASSERT_TRUE(receiver.start());

    struct Case {
        const char* name;
        Bytes message;
        bool closeEarly;
        const char* handled;  // nullptr: the handler must not be called
    };
    Bytes reserved = handOffMessage("/x/y");
    reserved[0] = 0x7f;  // fields the receiver does not read
    reserved[15] = 0x01;
    Bytes embedded = headerWith(5);
    // The length has to be given, because the literal alone would end at the zero in its middle.
    for (const uint8_t c : bytesOf(std::string("ab\0cd", 5)))
        embedded.push_back(c);
    embedded.push_back(0);
    // The receiver takes n + 1 bytes and ends the text at the first zero among them. With n = 3
    // and no zero, all four bytes "abcz" are the text; in the case above, the zero ends it after
    // "ab".
    Bytes unterminated = headerWith(3);  // the byte meant for the zero is 'z'
    for (const uint8_t c : bytesOf("abcz"))
        unterminated.push_back(c);
    Bytes truncated = headerWith(10);
    for (const uint8_t c : bytesOf("abc"))
        truncated.push_back(c);
    // Both bad lengths come without any text and with the connection left open, so they must be
    // refused from the header alone. The last case holds the whole length field, but 12 bytes are
    // no complete header.
    const Case cases[] = {
        {"plain", handOffMessage("/home/u/f.txt"), false, "/home/u/f.txt"},
        {"reserved bytes set", reserved, false, "/x/y"},
        {"zero inside", embedded, false, "ab"},
        {"no zero at the end", unterminated, false, "abcz"},
        {"negative length", headerWith(-1), false, nullptr},
        {"length beyond the limit", headerWith(static_cast<int32_t>(kMaxHandOffText + 1)), false, nullptr},
        {"cut short", truncated, true, nullptr},
        {"header cut short", Bytes(12, 0), true, nullptr},
    };
    std::size_t handledSoFar = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes answer = rawExchange(socketFile(), c.message, c.closeEarly);
        if (c.handled) {
            EXPECT_EQ(answer, kAnswer);
            // Counts the handled texts, so a refused message that still reached the handler is
            // noticed. It has to be an ASSERT: back() on an empty list would be undefined.
            ASSERT_EQ(sink.texts().size(), ++handledSoFar);
            EXPECT_EQ(sink.texts().back(), c.handled);
        } else {
            EXPECT_TRUE(answer.empty());
            EXPECT_EQ(sink.texts().size(), handledSoFar);
        }
    }
}

TEST_F(HandOffTest, SenderBeyondTheLimitSendsNothing) {
    HandOffReceiver receiver(dir.str(), sink.handler());
    ASSERT_TRUE(receiver.start());
    HandOffSender sender(dir.str());
    ASSERT_TRUE(sender.find());
    EXPECT_FALSE(sender.send(std::string(kMaxHandOffText + 1, 'a')));
    // The longest allowed text arrives whole.
    ASSERT_TRUE(sender.find());
    EXPECT_TRUE(sender.send(std::string(kMaxHandOffText, 'b')));
    // One text only: the one that was a byte too long has left no trace at the receiver.
    ASSERT_EQ(sink.texts().size(), 1u);
    EXPECT_EQ(sink.texts()[0], std::string(kMaxHandOffText, 'b'));
}

TEST_F(HandOffTest, PostedHandlerRunsOnTheWindowThreadBeforeTheAnswer) {
    test::TaskThread window;
    // Written on the window thread and read by the test, hence atomic.
    std::atomic<std::thread::id> ranOn;
    HandOffReceiver receiver(
        dir.str(),
        [&](const std::string& text) {
            ranOn = std::this_thread::get_id();
            // Gives an answer sent too early the time to arrive before the text is in the sink,
            // which the check after send would then show.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            sink.add(text);
        },
        window.poster());
    ASSERT_TRUE(receiver.start());
    HandOffSender sender(dir.str());
    ASSERT_TRUE(sender.find());
    EXPECT_TRUE(sender.send("/srv/share/x.iso"));
    EXPECT_EQ(sink.texts(), (std::vector<std::string>{"/srv/share/x.iso"}));
    EXPECT_EQ(ranOn, window.id());
}

TEST_F(HandOffTest, StopEndsAWaitForAPostedTaskThatNeverRuns) {
    // Collects posted tasks without running them, like a window thread that is busy. It is
    // declared before the receiver and outlives it, so the task can still be run after the
    // receiver is gone.
    test::HeldTasks held;
    auto receiver = std::make_unique<HandOffReceiver>(dir.str(), sink.handler(), held.poster());
    ASSERT_TRUE(receiver->start());
    // Starts as true, so that the false expected below must come from the thread. It is read only
    // after join().
    bool answered = true;
    std::thread second([&] {
        HandOffSender sender(dir.str());
        answered = sender.find() && sender.send("/a/b/c");
    });
    // The message has now arrived and its task is posted. Stopping any sooner could hit the
    // receiver before the sender had connected, and the wait under test would never begin.
    ASSERT_TRUE(held.waitForTask());
    const auto start = Clock::now();
    receiver.reset();  // stops, with the window thread never getting to the task
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    second.join();
    EXPECT_FALSE(answered) << "no answer for a text that was not handled";
    EXPECT_FALSE(socketExists());
    // The task may still come to run later; it holds nothing of the receiver.
    held.runAll();
    // The late task still delivers the text, so a sender without an answer cannot conclude that
    // its text will never be handled.
    EXPECT_EQ(sink.texts(), (std::vector<std::string>{"/a/b/c"}));
}

TEST_F(HandOffTest, DeadReceiverLeavesNothingInTheWayAndLiveOneIsNeverTakenOver) {
    // A socket file of a receiver that is gone: nobody listens on it.
    {
        const int fd = newUnixSocket(SOCK_STREAM);
        ASSERT_TRUE(bindReplacingStale(fd, socketFile(), SOCK_STREAM));
        ::close(fd);
    }
    // Closing the descriptor does not remove the file, and this is the state the next steps depend
    // on.
    ASSERT_TRUE(socketExists());
    HandOffSender sender(dir.str());
    EXPECT_FALSE(sender.find()) << "a stale file is no running instance";

    HandOffReceiver first(dir.str(), sink.handler());
    // Starting replaces the stale file, because nobody listens on it. The second receiver finds a
    // live listener on the same path and has to give up.
    ASSERT_TRUE(first.start());
    HandOffReceiver second(dir.str(), [](const std::string&) { ADD_FAILURE() << "second receiver served"; });
    EXPECT_FALSE(second.start());
    ASSERT_TRUE(sender.find());
    EXPECT_TRUE(sender.send("/still/the/first"));
    EXPECT_EQ(sink.texts(), (std::vector<std::string>{"/still/the/first"}));

    first.stop();
    EXPECT_FALSE(socketExists()) << "stop withdraws the socket";
    EXPECT_FALSE(sender.find());
}

// Runs in a child that has become user nobody. 0 when both refusals held.
int strangerHandOff(const std::string& folder, const std::string& path) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    // Each failing step has its own exit code, so the parent's check shows where it went wrong.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        return 10;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = unixAddress(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return 11;
    const Bytes message = handOffMessage("/tmp/planted");
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1)
        return 12;
    char c;
    // A refusal shows as a close or an error, and both give a value of 0 or less.
    if (::recv(fd, &c, 1, 0) > 0)
        return 13;  // answered: it was served
    ::close(fd);
    // Our own sender does not hand anything to another user's receiver.
    HandOffSender sender(folder);
    // The socket accepts connections from this user, as shown above, so a find() that fails here
    // does so because of who owns the receiver.
    return sender.find() ? 14 : 0;
}

TEST_F(HandOffTest, ProcessesOfAnotherUserAreRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    // Forked before any thread runs; the child waits until the receiver listens.
    test::HeldChild child([&] { return strangerHandOff(dir.str(), socketFile()); });
    ASSERT_TRUE(child.forked());

    HandOffReceiver receiver(dir.str(), sink.handler());
    ASSERT_TRUE(receiver.start());
    // Only the credential check stands in the stranger's way.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    // Connecting needs write permission on the socket file and search permission on its folder.
    // Without both, the child would end with 11 and the credential check would not be reached.
    fs::permissions(socketFile(), fs::perms::all);
    // Only now may the child connect: the receiver listens and the permissions are open.
    ASSERT_TRUE(child.go());
    EXPECT_EQ(child.wait(), 0);

    // Our own user is still served, and the stranger's text never came.
    HandOffSender sender(dir.str());
    ASSERT_TRUE(sender.find());
    EXPECT_TRUE(sender.send("/home/u/mine"));
    EXPECT_EQ(sink.texts(), (std::vector<std::string>{"/home/u/mine"}));
}

}  // namespace
}  // namespace velumo
