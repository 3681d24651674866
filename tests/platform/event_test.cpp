#include "platform/event.h"
#include "platform/brief_spin.h"
#include "platform/tick.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <thread>

namespace velumo {
namespace {

TEST(Event, TimedWaitOnResetEventTimesOut) {
    Event e;
    uint32_t start = tickCount();
    EXPECT_FALSE(e.wait(50));
    EXPECT_GE(tickCount() - start, 45u);
}

TEST(Event, SetStaysSetUntilReset) {
    Event e;
    e.set();
    EXPECT_TRUE(e.wait(0));
    EXPECT_TRUE(e.wait(0));
    e.reset();
    EXPECT_FALSE(e.wait(0));
}

TEST(Event, SetWakesAWaiterAtOnce) {
    Event e;
    std::thread t([&] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); e.set(); });
    uint32_t start = tickCount();
    EXPECT_TRUE(e.wait(5000));
    EXPECT_LT(tickCount() - start, 2000u);
    t.join();
}

TEST(Event, PulseWakesWaitersAndLeavesEventReset) {
    Event e;
    std::atomic<bool> woke{false};
    std::thread t([&] { woke = e.wait(5000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    e.pulse();
    t.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(e.wait(0));
}

// Two threads that answer each other through events on one CPU: a waiter
// that looked again without giving the CPU up would hold off the answer it
// waits for by its whole spin, every time.
TEST(Event, WaitersOnOneCpuDoNotHoldOffTheirAnswer) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    constexpr int kRounds = 2000;
    Event ping;
    Event pong;
    std::thread other([&] {
        ::sched_setaffinity(0, sizeof one, &one);
        for (int i = 0; i < kRounds; ++i) {
            ping.wait(5000);
            ping.reset();
            pong.set();
        }
    });
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        ping.set();
        pong.wait(5000);
        pong.reset();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    other.join();
    ::sched_setaffinity(0, sizeof before, &before);
    // Held off, each round would cost two whole spins: at least 200 ms here.
    EXPECT_LT(took, kRounds * 2 * kBriefSpin * 3 / 4)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace velumo
