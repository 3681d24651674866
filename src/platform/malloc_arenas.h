#pragma once
// Few malloc arenas for the whole process. A room of peers probing us at once
// starts a thread per caller, and by default each would leave an arena of its
// own behind, holding pages for the life of the process.
#include <malloc.h>

namespace velumo {

// Called at start, before the threads.
inline void limitMallocArenas() { ::mallopt(M_ARENA_MAX, 4); }

}  // namespace velumo
