#include "platform/event.h"
#include "platform/tick.h"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(e.isSet());
}

}  // namespace
}  // namespace velumo
