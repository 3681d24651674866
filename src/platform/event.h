#pragma once
// A manual-reset event: stays set until reset; every wait is bounded.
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
    bool isSet() const;
    // Waits until set or until `timeoutMs` passed (-1: no limit).
    // Returns true when the event was set (or pulsed) during the wait.
    bool wait(int64_t timeoutMs);

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool set_;
    uint64_t pulses_ = 0;
};

}  // namespace velumo
