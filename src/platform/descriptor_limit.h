#pragma once
// Living with the limit of open descriptors: raising the soft limit to the
// hard one at start, and one descriptor held back so that a listener that
// ran out can still take a waiting connection off its queue and close it.
#include <sys/resource.h>

namespace velumo {

// Raises the soft limit of open files to the hard limit; the soft limit in
// force afterwards (0 when it cannot be read).
rlim_t raiseOpenFileLimitToHard();

// Whether an accept failed for want of descriptors (of the process or the
// system).
bool isOutOfDescriptors(int error);

class SpareDescriptor {
public:
    SpareDescriptor();
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    bool held() const { return fd_ >= 0; }
    // Gives the descriptor back to the system for one use; true when one was
    // held.
    bool release();
    // Takes one again (a no-op while one is held); false when none is free.
    bool take();

private:
    int fd_ = -1;
};

}  // namespace velumo
