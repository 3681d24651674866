#pragma once
// A manual-reset event: stays set until reset; every wait is bounded.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velumo {

class Event {
public:
    explicit Event(bool initiallySet = false) : set_(initiallySet) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    // Wakes every thread waiting now, then leaves the event reset.
    void pulse();
    // Waits until set or until `timeoutMs` passed (-1: no limit).
    // Returns true when the event was set (or pulsed) during the wait.
    bool wait(int64_t timeoutMs);
    // A look without waiting.
    bool isSet() const { return set_.load(); }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    // Changed under the mutex; atomic so that a look without it is safe.
    std::atomic<bool> set_;
    std::atomic<uint64_t> pulses_{0};
};

}  // namespace velumo
