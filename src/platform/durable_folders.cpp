#include "platform/durable_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/beneath.h"
#include "platform/group_flusher.h"

namespace velumo {
namespace {

using Identity = std::pair<dev_t, ino_t>;

std::mutex gLock;
std::set<Identity>& synced() {
    static auto* levels = new std::set<Identity>;  // outlives every receiving thread
    return *levels;
}

bool known(const Identity& id) {
    std::lock_guard l(gLock);
    return synced().count(id) != 0;
}

void remember(const Identity& id) {
    std::lock_guard l(gLock);
    synced().insert(id);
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
    levels.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!levels.back().valid())
        return false;
    std::string prefix;
    for (std::size_t at = 0; at < belowRoot.size();) {
        std::size_t end = belowRoot.find('/', at);
        if (end == std::string_view::npos)
            end = belowRoot.size();
        if (end > at) {
            prefix += (prefix.empty() ? "" : "/") + std::string(belowRoot.substr(at, end - at));
            levels.emplace_back(openBeneath(levels.front().get(), prefix, O_RDONLY | O_DIRECTORY));
            if (!levels.back().valid())
                return false;
        }
        at = end + 1;
    }
    GroupFlusher& flusher = GroupFlusher::forReceivedFiles();
    if (!flusher.flush(levels.back().get(), FlushKind::kFolder))
        return false;
    for (std::size_t i = levels.size(); i-- > 0;) {
        struct stat st;
        if (::fstat(levels[i].get(), &st) != 0)
            return false;
        const Identity id{st.st_dev, st.st_ino};
        if (known(id))
            break;  // and so is every level above it
        OwnedFd above(i > 0 ? ::dup(levels[i - 1].get())
                            : ::open(parentOf(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!above.valid() || !flusher.flush(above.get(), FlushKind::kFolder))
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
