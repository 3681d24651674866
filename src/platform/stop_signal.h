#pragma once
// The stop of a service or a loop: a flag that hot loops read for the price
// of one atomic load, and a wait that ends the moment the stop comes. A stop
// holds until reset; a stop that came before a wait began ends that wait at
// once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velumo {

class StopSignal {
public:
    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // From any thread; wakes every wait, now and later. True for the call
    // that stopped it, so that the one teardown after it runs once.
    bool stop();
    // Running again, for an owner that is used anew once its work has ended.
    void reset();
    bool stopping() const { return stopped_.load(std::memory_order_acquire); }
    // Waits up to `ms` (negative: no limit); true when stopped.
    bool wait(std::int64_t ms) const;

private:
    std::atomic<bool> stopped_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
};

}  // namespace velumo
