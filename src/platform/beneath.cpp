#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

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

namespace {

// Set once openat2 said the kernel lacks it.
std::atomic<bool> g_withoutOpenat2{false};

int callOpenat2(int dirFd, const std::string& path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // O_TMPFILE holds O_DIRECTORY's bit: a folder's open takes no mode.
    how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return static_cast<int>(fd);
}

int failWith(int error) {
    errno = error;
    return -1;
}

// The descriptor of `name` below `dirFd` if it is a folder and no link,
// opened O_PATH (search permission is all a level needs).
int openLevel(int dirFd, const std::string& name) {
    const int fd = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    const int error = ::fstat(fd, &st) != 0 ? errno : S_ISLNK(st.st_mode) ? ELOOP
                                                  : !S_ISDIR(st.st_mode)  ? ENOTDIR
                                                                          : 0;
    if (error == 0)
        return fd;
    ::close(fd);
    return failWith(error);
}

}  // namespace

int openBeneathLevelByLevel(int dirFd, std::string_view relative, int flags, mode_t mode) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (!relative.empty() && relative.front() == '/')
        return failWith(EXDEV);
    // Every level but the last, each opened from the one above; the last
    // is what the caller asked for.
    std::vector<std::string> levels;
    for (std::size_t begin = 0; begin <= relative.size();) {
        std::size_t end = relative.find('/', begin);
        if (end == std::string_view::npos)
            end = relative.size();
        const std::string_view level = relative.substr(begin, end - begin);
        begin = end + 1;
        if (level == "..")
            return failWith(EXDEV);  // a received path never climbs, not even back in
        if (!level.empty() && level != ".")
            levels.emplace_back(level);
    }
    if (!relative.empty() && relative.back() == '/')
        flags |= O_DIRECTORY;
    OwnedFd above;
    int at = dirFd;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        OwnedFd next(openLevel(at, levels[i]));
        if (!next.valid())
            return -1;
        above = std::move(next);
        at = above.get();
    }
    // As openat2 has it: a link as the last name fails (ELOOP), or is
    // opened itself under O_PATH (ENOTDIR when a folder was asked for).
    const std::string last = levels.empty() ? std::string(".") : levels.back();
    int fd;
    do {
        fd = ::openat(at, last.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool beneathUsesOpenat2() {
    return !g_withoutOpenat2.load(std::memory_order_relaxed);
}

int openBeneath(int dirFd, std::string_view relative, int flags, mode_t mode) {
    if (beneathUsesOpenat2()) {
        const std::string path = relative.empty() ? std::string(".") : std::string(relative);
        const int fd = callOpenat2(dirFd, path, flags, mode);
        if (fd >= 0 || errno != ENOSYS)
            return fd;
        // Kernels before 5.6 (or a filter that hides the call): the same
        // refusals, one level at a time.
        g_withoutOpenat2.store(true, std::memory_order_relaxed);
    }
    return openBeneathLevelByLevel(dirFd, relative, flags, mode);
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
