#pragma once
// Numeric id of the calling thread, as the system shows it (gettid), for
// records that name the thread serving them.
#include <cstdint>

namespace velumo {

std::uint32_t currentThreadId();

}  // namespace velumo
