#include "platform/stop_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velumo {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(StopSignal, WaitWithoutStopTimesOut) {
    StopSignal s;
    const auto start = Clock::now();
    EXPECT_FALSE(s.wait(50));
    EXPECT_GE(msSince(start), 45);
    EXPECT_FALSE(s.stopping());
}

// The stop may come before the waiter has even begun to wait: the wait must
// see it then, not sleep out its whole time.
TEST(StopSignal, StopBeforeTheWaitIsNotLost) {
    StopSignal s;
    EXPECT_TRUE(s.stop());
    EXPECT_FALSE(s.stop());  // only the first stop tears down
    const auto start = Clock::now();
    EXPECT_TRUE(s.wait(10000));
    EXPECT_TRUE(s.wait(-1));
    EXPECT_LT(msSince(start), 1000);
    EXPECT_TRUE(s.stopping());

    // Used anew: waits again, and the next stop counts as the first.
    s.reset();
    EXPECT_FALSE(s.wait(20));
    EXPECT_TRUE(s.stop());
    EXPECT_TRUE(s.wait(10000));
}

TEST(StopSignal, StopWakesEveryWaiterAtOnce) {
    StopSignal s;
    constexpr int kWaiters = 16;
    std::atomic<int> waiting{0};
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        // Half with a bound far beyond the test's time-out, half without one.
        threads.emplace_back([&, i] {
            ++waiting;
            if (s.wait(i % 2 ? 100000 : -1))
                ++woken;
        });
    }
    while (waiting.load() < kWaiters)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most are asleep now
    const auto start = Clock::now();
    s.stop();
    for (std::thread& t : threads)
        t.join();
    EXPECT_LT(msSince(start), 2000);
    EXPECT_EQ(woken.load(), kWaiters);
}

}  // namespace
}  // namespace velumo
