#include "server/transfer_rate.h"

#include <algorithm>
#include <limits>

namespace velumo {
namespace {

std::uint32_t perSecond(std::uint64_t bytes, std::int64_t ms) {
    if (ms <= 0 || bytes == 0)
        return 0;
    const std::uint64_t rate = bytes * 1000 / static_cast<std::uint64_t>(ms);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rate, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

TransferRate::TransferRate(std::int64_t nowMs, std::uint64_t moved)
    : firstMs_(nowMs), firstMoved_(moved), lastMoveMs_(nowMs) {
    samples_.emplace_back(nowMs, moved);
}

void TransferRate::sample(std::int64_t nowMs, std::uint64_t moved) {
    moved = std::max(moved, samples_.back().second);
    if (moved > samples_.back().second) {
        lastMoveMs_ = nowMs;
        everMoved_ = true;
    }
    samples_.emplace_back(nowMs, moved);
    // One sample at or before the window's start stays, as its base.
    while (samples_.size() > 2 && samples_[1].first <= nowMs - kWindowMs)
        samples_.pop_front();
}

bool TransferRate::waiting(std::int64_t nowMs) const { return !everMoved_ || nowMs - lastMoveMs_ >= kStallMs; }

std::uint32_t TransferRate::rate(std::int64_t nowMs) const {
    if (waiting(nowMs))
        return 0;
    const auto& [baseMs, baseMoved] = samples_.front();
    // A base older than the window counts for the window only.
    const std::int64_t span = std::min(nowMs - baseMs, kWindowMs);
    const std::int64_t from = nowMs - span;
    std::uint64_t bytes = samples_.back().second - baseMoved;
    if (baseMs < from && samples_.size() > 1) {
        // Spread the first step evenly over its time, and keep the part inside.
        const auto& [nextMs, nextMoved] = samples_[1];
        const std::uint64_t step = nextMoved - baseMoved;
        const std::int64_t stepMs = nextMs - baseMs;
        if (stepMs > 0)
            bytes -= step * static_cast<std::uint64_t>(std::min(from - baseMs, stepMs)) /
                     static_cast<std::uint64_t>(stepMs);
    }
    return perSecond(bytes, span);
}

std::uint32_t TransferRate::average(std::int64_t endMs) const {
    const std::uint64_t bytes = samples_.back().second - firstMoved_;
    return perSecond(bytes, std::max<std::int64_t>(endMs - firstMs_, 1));
}

}  // namespace velumo
