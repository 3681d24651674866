#pragma once
#include <cstdint>

namespace velumo {

// Milliseconds of a monotonic clock, 32 bits, wrapping like the Windows tick
// count: compare ticks only by unsigned difference.
uint32_t tickCount();

}  // namespace velumo
