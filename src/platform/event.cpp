/*
 * Builds the event from a flag and a pulse counter, both changed under one mutex; waiters are
 * notified after it is released.
 */
#include "platform/event.h"


#include <chrono>

namespace velumo {

void Event::set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

void Event::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
}

void Event::pulse() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++pulses_;
        set_ = false;
    }
    cv_.notify_all();
}

bool Event::wait(int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A pulse leaves the flag reset, so a waiter recognises one only by the counter having moved
    // since it entered.
    const uint64_t pulsesAtStart = pulses_;
    auto ready = [&] { return set_ || pulses_ != pulsesAtStart; };
    if (ready())
        return true;
    if (timeoutMs < 0) {
        cv_.wait(lock, ready);
        return true;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

}  // namespace velumo
