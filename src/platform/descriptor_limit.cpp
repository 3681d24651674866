/*
 * Raises the soft limit of open files and keeps one descriptor on /dev/null in reserve, which
 * release() frees for a caller that ran out and take() acquires again.
 */
#include "platform/descriptor_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velumo {

rlim_t raiseOpenFileLimitToHard() {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0) {
        return 0;
    }
    if (l.rlim_cur != l.rlim_max) {
        rlimit raised{l.rlim_max, l.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            // If setrlimit is refused, `l` keeps the values read before, which are still in force.
            l = raised;
        }
    }
    return l.rlim_cur;
}

bool isOutOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

SpareDescriptor::SpareDescriptor() {
    take();
}

SpareDescriptor::~SpareDescriptor() {
    release();
}

bool SpareDescriptor::release() {
    if (fd_ < 0) {
        return false;
    }
    ::close(fd_);
    fd_ = -1;
    return true;
}

bool SpareDescriptor::take() {
    if (fd_ < 0) {
        fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    return fd_ >= 0;
}

}  // namespace velumo
