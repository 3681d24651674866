/*
 * Wraps one descriptor with opening, positioning, whole-buffer reading and writing, write-back and
 * locking. Both open calls close the previous file first and translate the same flag bits, and
 * they store the descriptor and path only on success. Reads, writes and setEnd() work at the
 * position that the descriptor keeps, so seek() has to come before them when another place is
 * meant. The destructor closes whatever is still open.
 */
#include "transfer/disk_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/beneath.h"

namespace velumo {
namespace {

void debugLine(const char* text) {
    if (const char* d = std::getenv("VELUMO_DEBUG"); d && std::strcmp(d, "1") == 0)
        std::fprintf(stderr, "%s\n", text);
}

}  // namespace

DiskFile::~DiskFile() {
    close();
}

namespace {

// open() flags of file_flags bits; -1 (EINVAL) for access bits 3.
int openFlags(unsigned flags) {
    int oflags = 0;
    switch (flags & 0x3) {
    case file_flags::kRead:
        oflags = O_RDONLY;
        break;
    case file_flags::kWrite:
        oflags = O_WRONLY;
        break;
    case file_flags::kReadWrite:
        oflags = O_RDWR;
        break;
    default:
        errno = EINVAL;
        return -1;
    }
    if (flags & file_flags::kNoInherit)
        oflags |= O_CLOEXEC;
    if (flags & file_flags::kCreate) {
        // kPartialFile (0x3041) has the keep bit and yields O_WRONLY | O_CREAT, so bytes already
        // stored survive the open; without that bit O_TRUNC is added.
        oflags |= (flags & file_flags::kKeepExisting) ? O_CREAT : (O_CREAT | O_TRUNC);
        // O_EXCL refuses an existing file, so O_TRUNC is dropped; O_CREAT stays, since O_EXCL
        // needs it.
        if (flags & file_flags::kCreateNew)
            oflags = (oflags & ~O_TRUNC) | O_EXCL;
    }
    return oflags;
}

}  // namespace

bool DiskFile::open(const std::string& path, unsigned flags) {
    close();
    const int oflags = openFlags(flags);
    if (oflags < 0)
        return false;
    int fd;
    do {
        fd = ::open(path.c_str(), oflags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    fd_ = fd;
    path_ = path;
    return true;
}

bool DiskFile::openAt(int folderFd, const std::string& name, unsigned flags, const std::string& shownPath) {
    close();
    const int oflags = openFlags(flags);
    if (oflags < 0)
        return false;
    const int fd = openBeneath(folderFd, name, oflags, 0666);
    if (fd < 0)
        return false;
    fd_ = fd;
    path_ = shownPath;
    return true;
}

bool DiskFile::seek(std::uint64_t offset) {
    // A larger value would turn negative in the cast to off_t.
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return false;
    }
    const off_t at = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    if (at < 0)
        return false;
    if (static_cast<std::uint64_t>(at) != offset) {
        debugLine("DiskFile::Seek Error goto  but ");
        return false;
    }
    return true;
}

std::int64_t DiskFile::read(void* buffer, std::size_t n) {
    auto* out = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd_, out + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        // After some bytes have arrived, a failure is reported as a short count; -1 means that
        // nothing was read.
        if (r < 0)
            return got ? static_cast<std::int64_t>(got) : -1;
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<std::int64_t>(got);
}

std::int64_t DiskFile::write(const void* data, std::size_t n) {
    const auto* in = static_cast<const char*>(data);
    std::size_t put = 0;
    while (put < n) {
        const ssize_t w = ::write(fd_, in + put, n - put);
        if (w < 0 && errno == EINTR)
            continue;
        if (w == 0)
            errno = EIO;  // no progress and no reason given
        if (w <= 0)
            return put ? static_cast<std::int64_t>(put) : -1;
        put += static_cast<std::size_t>(w);
    }
    return static_cast<std::int64_t>(put);
}

std::int64_t DiskFile::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0)
        return -1;
    return st.st_size;
}

bool DiskFile::setEnd() {
    // A zero move only reports the position: at 100 in a 40-byte file, ftruncate then extends it
    // to 100 with zero bytes.
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    return at >= 0 && ::ftruncate(fd_, at) == 0;
}

bool DiskFile::flush() {
    return ::fdatasync(fd_) == 0;
}

bool DiskFile::startWriteBack(std::uint64_t offset, std::uint64_t n) {
    // An n of 0 means everything from offset to the end of the file.
    return ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE) == 0;
}

bool DiskFile::waitWrittenBack(std::uint64_t offset, std::uint64_t n) {
    return ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(n),
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

bool DiskFile::lock(LockKind kind, int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // LOCK_NB never blocks, so the loop polls every 5 ms. The deadline is checked after an
        // attempt: waitMs 0 still tries once, and the last try can fall a few milliseconds past
        // the deadline.
        if (::flock(fd_, (kind == LockKind::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void DiskFile::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Reset even when ::close fails, so a second close() cannot hit a descriptor number that has
    // since been reused.
    fd_ = -1;
}

}  // namespace velumo
