#pragma once
// The speed a row shows: bytes over the last few seconds, as transfer tools
// show it, dropping to 0 soon after nothing moves; and at the end, all the
// bytes over the whole time the transfer took. Both sides of a transfer,
// and every front end, use this one computation.
#include <cstdint>
#include <deque>
#include <utility>

namespace velumo {

class TransferRate {
public:
    // How far back the moving rate looks.
    static constexpr std::int64_t kWindowMs = 3000;
    // Nothing moved for this long: the rate is 0 and the transfer waits.
    static constexpr std::int64_t kStallMs = 2000;

    // The transfer is first seen at `nowMs` with `moved` bytes moved so far.
    TransferRate(std::int64_t nowMs, std::uint64_t moved);

    // Bytes moved so far; a count lower than one seen before is taken as the
    // same (the counters it comes from are read one at a time).
    void sample(std::int64_t nowMs, std::uint64_t moved);

    // Bytes per second over the last kWindowMs; 0 once nothing moved for
    // kStallMs, and before anything moved at all.
    std::uint32_t rate(std::int64_t nowMs) const;
    // True while nothing has moved for kStallMs (or not yet at all).
    bool waiting(std::int64_t nowMs) const;
    // All bytes moved since first seen over the time from then to `endMs`.
    std::uint32_t average(std::int64_t endMs) const;

    std::uint64_t moved() const { return samples_.back().second; }

private:
    std::deque<std::pair<std::int64_t, std::uint64_t>> samples_;  // (ms, moved), oldest first
    std::int64_t firstMs_;
    std::uint64_t firstMoved_;
    std::int64_t lastMoveMs_;
    bool everMoved_ = false;
};

}  // namespace velumo
