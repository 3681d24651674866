#include "platform/durable_folders.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "platform/beneath.h"
#include "platform/group_flusher.h"

namespace velumo {
namespace {

// A folder's inode number is handed out again once it is removed (ext4 does
// so at once), so the number alone would take a new folder for one synced
// before. Its birth time and its generation tell them apart where the file
// system gives them; where it gives neither, the folder above and the name
// still tell a folder made again under another name or elsewhere.
struct LevelIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t bornSeconds = 0;
    std::uint32_t bornNanoseconds = 0;
    std::uint32_t generation = 0;
    dev_t aboveDev = 0;
    ino_t aboveIno = 0;
    std::string name;

    auto key() const {
        return std::tie(dev, ino, bornSeconds, bornNanoseconds, generation, aboveDev, aboveIno, name);
    }
    bool operator<(const LevelIdentity& other) const { return key() < other.key(); }
};

std::mutex gLock;
std::set<LevelIdentity>& synced() {
    static auto* levels = new std::set<LevelIdentity>;  // outlives every receiving thread
    return *levels;
}

bool known(const LevelIdentity& id) {
    std::lock_guard l(gLock);
    return synced().count(id) != 0;
}

void remember(const LevelIdentity& id) {
    std::lock_guard l(gLock);
    synced().insert(id);
}

// The level open as `fd`, named `name` in the folder open as `above`.
bool identify(int fd, int above, const std::string& name, LevelIdentity& id) {
    struct statx sx {};
    struct stat up {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0 || ::fstat(above, &up) != 0)
        return false;
    id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.ino = sx.stx_ino;
    if (sx.stx_mask & STATX_BTIME) {
        id.bornSeconds = sx.stx_btime.tv_sec;
        id.bornNanoseconds = sx.stx_btime.tv_nsec;
    }
    long generation = 0;  // ext4 writes an int, FUSE the long the request names
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
        id.generation = static_cast<std::uint32_t>(generation);
    id.aboveDev = up.st_dev;
    id.aboveIno = up.st_ino;
    id.name = name;
    return true;
}

std::string parentOf(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool makeNamesDurable(const std::string& root, std::string_view belowRoot) {
    std::vector<OwnedFd> levels;
    std::vector<std::string> names{root};
    levels.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!levels.back().valid())
        return false;
    std::string prefix;
    for (std::size_t at = 0; at < belowRoot.size();) {
        std::size_t end = belowRoot.find('/', at);
        if (end == std::string_view::npos)
            end = belowRoot.size();
        if (end > at) {
            names.emplace_back(belowRoot.substr(at, end - at));
            prefix += (prefix.empty() ? "" : "/") + names.back();
            levels.emplace_back(openBeneath(levels.front().get(), prefix, O_RDONLY | O_DIRECTORY));
            if (!levels.back().valid())
                return false;
        }
        at = end + 1;
    }
    GroupFlusher& flusher = GroupFlusher::forReceivedFiles();
    if (!flusher.flush(levels.back().get(), FlushKind::kFolder))
        return false;
    // Every level is looked at, not only those below the first known one: a
    // folder above may have been made again with the same number.
    const OwnedFd aboveRoot(::open(parentOf(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!aboveRoot.valid())
        return false;
    for (std::size_t i = levels.size(); i-- > 0;) {
        const int above = i > 0 ? levels[i - 1].get() : aboveRoot.get();
        LevelIdentity id;
        if (!identify(levels[i].get(), above, names[i], id))
            return false;
        if (known(id))
            continue;
        if (!flusher.flush(above, FlushKind::kFolder))
            return false;
        remember(id);
    }
    return true;
}

void forgetDurableFolders() {
    std::lock_guard l(gLock);
    synced().clear();
}

}  // namespace velumo
