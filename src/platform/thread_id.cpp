/*
 * Asks the kernel through gettid on each call, caching nothing.
 */
#include "platform/thread_id.h"

#include <unistd.h>

namespace velumo {

std::uint32_t currentThreadId() {
    return static_cast<std::uint32_t>(gettid());
}

}  // namespace velumo
