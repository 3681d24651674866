#pragma once
// A point in time by which something must be done, on the monotonic clock.
// Reads and writes of one record share one, so that a peer sending a byte now
// and then cannot stretch the record's time-out without end.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace velumo {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // No limit at all.
    static Deadline never() { return Deadline(); }
    // `seconds` from now; a negative count means no limit.
    static Deadline in(int seconds) {
        return seconds < 0 ? never() : Deadline(Clock::now() + std::chrono::seconds(seconds));
    }
    static Deadline inMs(int64_t ms) { return Deadline(Clock::now() + std::chrono::milliseconds(ms)); }
    // The sooner of the two.
    static Deadline earlier(const Deadline& a, const Deadline& b) {
        if (a.unlimited_)
            return b;
        if (b.unlimited_)
            return a;
        return a.at_ < b.at_ ? a : b;
    }

    bool unlimited() const { return unlimited_; }
    bool passed() const { return !unlimited_ && Clock::now() >= at_; }
    // What is left for a poll(): -1 without limit, else 0 or more.
    int msLeft() const {
        if (unlimited_)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
        return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }

private:
    Deadline() = default;
    explicit Deadline(Clock::time_point at) : at_(at), unlimited_(false) {}

    Clock::time_point at_{};
    bool unlimited_ = true;
};

}  // namespace velumo
