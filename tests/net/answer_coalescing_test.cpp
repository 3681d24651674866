// Answers to a peer that sent its next command already: held a moment so
// that they leave together, and never held while the answering end waits.
#include <gtest/gtest.h>
#include <linux/tcp.h>  // the tcp_info with the segment counts
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "net/tcp_socket.h"
#include "support/loopback_pair.h"

namespace velumo {
namespace {

using test::LoopbackPair;
using Clock = std::chrono::steady_clock;

tcp_info tcpInfo(const TcpSocket& s) {
    tcp_info info{};
    socklen_t n = sizeof info;
    EXPECT_EQ(::getsockopt(s.handle(), IPPROTO_TCP, TCP_INFO, &info, &n), 0);
    return info;
}

// The answering end of a pair, as the file service sets it up.
void answerWithoutDelay(TcpSocket& s, bool coalesce) {
    const int on = 1;
    ASSERT_EQ(::setsockopt(s.handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
    s.coalesceAnswers(coalesce);
}

std::string readString(TcpSocket& s, int n) {
    std::string out(static_cast<std::size_t>(n), '\0');
    out.resize(static_cast<std::size_t>(std::max(s.read(out.data(), n, 5), 0)));
    return out;
}

// A peer that wrote two commands at once gets both answers in one segment;
// without coalescing each answer is a segment of its own.
TEST(TcpSocketAnswers, AnswersToCommandsSentTogetherLeaveInOneSegment) {
    for (const bool coalesce : {true, false}) {
        SCOPED_TRACE(coalesce ? "coalescing" : "not coalescing");
        LoopbackPair p;
        answerWithoutDelay(p.server, coalesce);
        ASSERT_EQ(p.client.write("AAAABBBB", 8, 5), 8);
        ASSERT_EQ(readString(p.server, 4), "AAAA");
        const std::uint32_t before = tcpInfo(p.server).tcpi_data_segs_out;
        ASSERT_EQ(p.server.write("1", 1, 5), 1);
        ASSERT_EQ(readString(p.server, 4), "BBBB");
        ASSERT_EQ(p.server.write("2", 1, 5), 1);
        EXPECT_EQ(readString(p.client, 2), "12");
        EXPECT_EQ(tcpInfo(p.server).tcpi_data_segs_out - before, coalesce ? 1u : 2u);
    }
}

// An answer held for the next one goes out as soon as the answering end
// waits for input: the peer may be waiting for it (the kernel alone would
// hold it for 200 ms).
TEST(TcpSocketAnswers, AHeldAnswerGoesOutWhenTheAnsweringEndWaits) {
    LoopbackPair p;
    answerWithoutDelay(p.server, true);
    ASSERT_EQ(p.client.write("AAAABBBB", 8, 5), 8);
    ASSERT_EQ(readString(p.server, 4), "AAAA");
    ASSERT_EQ(p.server.write("1", 1, 5), 1);
    EXPECT_EQ(tcpInfo(p.server).tcpi_notsent_bytes, 1u);  // held
    ASSERT_EQ(readString(p.server, 4), "BBBB");           // came already: still held
    EXPECT_EQ(tcpInfo(p.server).tcpi_notsent_bytes, 1u);

    std::string third;
    const auto start = Clock::now();
    std::thread answering([&] { third = readString(p.server, 4); });  // waits for the peer
    const std::string answer = readString(p.client, 1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    ASSERT_EQ(p.client.write("CCCC", 4, 5), 4);
    answering.join();
    EXPECT_EQ(answer, "1");
    EXPECT_LT(took, 150);
    EXPECT_EQ(third, "CCCC");
}

}  // namespace
}  // namespace velumo
