#include "platform/stop_signal.h"

#include <chrono>

namespace velumo {

bool StopSignal::stop() {
    bool first = false;
    {
        // Under the lock, so that a waiter between its look and its sleep
        // cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        first = !stopped_.exchange(true, std::memory_order_acq_rel);
    }
    cv_.notify_all();
    return first;
}

void StopSignal::reset() {
    std::lock_guard lock(mutex_);
    stopped_.store(false, std::memory_order_release);
}

bool StopSignal::wait(std::int64_t ms) const {
    if (stopping())
        return true;
    std::unique_lock lock(mutex_);
    auto stopped = [this] { return stopped_.load(std::memory_order_acquire); };
    if (ms < 0) {
        cv_.wait(lock, stopped);
        return true;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), stopped);
}

}  // namespace velumo
