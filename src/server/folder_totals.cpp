/*
 * Adds up the regular files and bytes below a folder with a stack of pending paths instead of
 * recursion, so one directory is open at a time. stat() follows links, and the set of device and
 * inode pairs keeps a link back to a parent from looping. Whatever cannot be opened or looked at
 * is left out of the totals, while passing a limit discards them.
 */
#include "server/folder_totals.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <utility>
#include <vector>

namespace velumo {

std::optional<FolderTotals> countFolder(const std::string& path, std::size_t mostEntries, int mostMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(mostMs);
    constexpr std::size_t kEntriesBetweenLooks = 256;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    std::set<std::pair<dev_t, ino_t>> walked{{st.st_dev, st.st_ino}};
    std::vector<std::string> folders{path};
    FolderTotals totals;
    std::size_t entries = 0;
    while (!folders.empty()) {
        const std::string dir = std::move(folders.back());
        folders.pop_back();
        DIR* d = ::opendir(dir.c_str());
        if (!d)
            continue;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            // The entry count runs across all folders: with a limit of 50000 the 50001st entry
            // gives up. The clock is read only at every 256th entry to keep the check cheap.
            if (++entries > mostEntries || (entries % kEntriesBetweenLooks == 0 && Clock::now() > deadline)) {
                ::closedir(d);
                return std::nullopt;
            }
            // Avoids a double slash when the path given is "/" or ends in one.
            const std::string entry = dir.back() == '/' ? dir + name : dir + '/' + name;
            if (::stat(entry.c_str(), &st) != 0)
                continue;
            if (S_ISREG(st.st_mode)) {
                ++totals.files;
                totals.bytes += static_cast<std::uint64_t>(st.st_size);
            } else if (S_ISDIR(st.st_mode) && walked.insert({st.st_dev, st.st_ino}).second) {
                folders.push_back(entry);
            }
        }
        ::closedir(d);
    }
    return totals;
}

}  // namespace velumo
