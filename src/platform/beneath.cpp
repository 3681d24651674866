/*
 * Opens and creates paths below a folder descriptor, with the kernel itself refusing symbolic
 * links and any step out of the folder. The starting descriptor comes from openFolder; openBeneath
 * resolves a path from it, and makeFoldersBeneath walks down from it one level at a time. Failures
 * travel through errno, which isLinkInTheWay sorts.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velumo {

OwnedFd::~OwnedFd() {
    if (fd_ >= 0)
        ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        // release() leaves `other` at -1, so only one owner closes this number.
        fd_ = other.release();
    }
    return *this;
}

int OwnedFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

OwnedFd openFolder(const std::string& path) {
    return OwnedFd(::open(path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

int openBeneath(int dirFd, std::string_view relative, int flags, mode_t mode) {
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        // openat2 gives EAGAIN when a rename or mount change races with a ".." in the path, so the
        // lookup is simply repeated.
        fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return static_cast<int>(fd);
}

OwnedFd makeFoldersBeneath(int dirFd, std::string_view relative) {
    OwnedFd current(openBeneath(dirFd, "", O_PATH | O_DIRECTORY));
    std::size_t begin = 0;
    while (current.valid() && begin < relative.size()) {
        std::size_t end = relative.find('/', begin);
        if (end == std::string_view::npos)
            end = relative.size();
        const std::string level(relative.substr(begin, end - begin));
        begin = end + 1;
        // "a//b" yields "a", "" and "b"; the empty level is skipped.
        if (level.empty())
            continue;
        // EEXIST says nothing about what exists there; the open below rejects a file or a link.
        if (::mkdirat(current.get(), level.c_str(), 0777) != 0 && errno != EEXIST)
            return OwnedFd();
        current = OwnedFd(openBeneath(current.get(), level, O_PATH | O_DIRECTORY));
    }
    return current;
}

bool isLinkInTheWay(int error) {
    return error == ELOOP || error == EXDEV;
}

}  // namespace velumo
