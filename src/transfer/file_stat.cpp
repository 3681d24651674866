/*
 * Turns a local file system entry into the description a peer receives, and converts times between
 * Unix and FILETIME form. describeFile makes one statx call and passes its mode, times and path
 * through the other functions here. They share no state, so they may be called in any order and
 * from any thread.
 */
#include "transfer/file_stat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>

#include "platform/encoding.h"

namespace velumo {
namespace {

constexpr std::uint64_t kTicksPerSecond = 10'000'000;

// Strictly less: at least one byte of the field stays free after the path.
bool fitsField(std::string_view path) {
    return toGb18030(path).size() < FileDescription::kPathField;
}

timespec toTimespec(const statx_timestamp& t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t.tv_sec);
    ts.tv_nsec = static_cast<long>(t.tv_nsec);
    return ts;
}

// Trailing separators are dropped first, so "/a/b/" gives "b"; "/" gives an empty name, which
// fileAttributes accepts.
std::string_view lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::uint64_t toFileTime(const timespec& t) {
    constexpr std::int64_t kEpochSeconds = static_cast<std::int64_t>(kFileTimeOfUnixEpoch / kTicksPerSecond);
    // One whole second below the limit, so that adding the fraction of the last allowed second
    // cannot overflow.
    constexpr std::int64_t kMaxSeconds =
        static_cast<std::int64_t>(std::numeric_limits<std::uint64_t>::max() / kTicksPerSecond) - kEpochSeconds - 1;
    const std::int64_t sec = t.tv_sec;
    if (sec < -kEpochSeconds)
        return 0;
    if (sec > kMaxSeconds)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(sec + kEpochSeconds) * kTicksPerSecond +
           static_cast<std::uint64_t>(t.tv_nsec) / 100;
}

timespec fromFileTime(std::uint64_t fileTime) {
    timespec t{};
    if (fileTime == 0) {
        t.tv_nsec = UTIME_OMIT;
        return t;
    }
    const auto seconds = static_cast<std::int64_t>(fileTime / kTicksPerSecond);
    // Subtracted as signed numbers, so times before 1970 work: one unit before the epoch gives -1
    // s and 999999900 ns.
    t.tv_sec = static_cast<time_t>(seconds - static_cast<std::int64_t>(kFileTimeOfUnixEpoch / kTicksPerSecond));
    t.tv_nsec = static_cast<long>(fileTime % kTicksPerSecond * 100);
    return t;
}

std::uint32_t fileAttributes(mode_t mode, std::string_view name) {
    std::uint32_t bits = S_ISDIR(mode) ? attr::kDirectory : S_ISREG(mode) ? attr::kFile
                                                                          : attr::kDevice;
    // Only the owner's bit counts, even when this process runs as another user.
    if (!(mode & S_IWUSR))
        bits |= attr::kReadOnly;
    if (!name.empty() && name.front() == '.')
        bits |= attr::kHidden;
    return bits;
}

std::string wirePath(std::string_view path) {
    const auto nameSep = path.rfind('/');
    if (fitsField(path) || nameSep == std::string_view::npos || nameSep == 0)
        return std::string(path);
    // Cut after a separator, the longest remainder that fits first; the
    // remainder must still have a folder in front of the name.
    std::string_view last;
    // For "/home/u/docs/a.txt" the remainders tried are "home/u/docs/a.txt", "u/docs/a.txt" and
    // "docs/a.txt". The search meets nameSep at the latest, so sep never becomes npos.
    for (auto sep = path.find('/'); sep + 1 < nameSep; sep = path.find('/', sep + 1)) {
        const std::string_view rest = path.substr(sep + 1);
        // After a doubled separator the remainder would start with '/'; the next round cuts behind
        // it.
        if (rest.front() == '/')
            continue;
        if (fitsField(rest))
            return std::string(rest);
        last = rest;
    }
    // Even the last folder with the name is too long: the field cuts it.
    return std::string(last.empty() ? path : last);
}

FileDescription describeFile(const std::string& path) {
    struct statx st {};
    // Any failure, not just a missing entry, ends in the default description.
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return {};
    FileDescription d;
    d.path = wirePath(path);
    // The mode is the link target's but the name is the link's own, so a link ".x" to a visible
    // file counts as hidden.
    d.attributes = fileAttributes(st.stx_mode, lastComponent(path));
    d.lastWriteTime = toFileTime(toTimespec(st.stx_mtime));
    d.lastAccessTime = toFileTime(toTimespec(st.stx_atime));
    // Not every file system records a birth time; the last write is the
    // closest stand-in.
    d.creationTime = (st.stx_mask & STATX_BTIME) ? toFileTime(toTimespec(st.stx_btime)) : d.lastWriteTime;
    d.size = S_ISREG(st.stx_mode) ? st.stx_size : 0;
    return d;
}

}  // namespace velumo
