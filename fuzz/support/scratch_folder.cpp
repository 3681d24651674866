/*
 * Makes uniquely named folders and records each in a mutex-guarded list that one exit handler
 * walks to delete them.
 */
#include "support/scratch_folder.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace velumo::fuzz {
namespace fs = std::filesystem;

namespace {
std::mutex lock;
std::vector<fs::path>* made = nullptr;
}  // namespace

fs::path scratchFolder(const std::string& prefix) {
    const std::string parent = fs::is_directory("/dev/shm") ? "/dev/shm/" : "/tmp/";
    std::string name = parent + prefix + ".XXXXXX";
    if (!::mkdtemp(name.data()))
        std::abort();
    std::lock_guard l(lock);
    if (!made) {
        made = new std::vector<fs::path>;  // outlives the exit handler
        // Registered with the first folder only; the error_code overload reports a failed removal
        // without throwing, so the loop goes on.
        std::atexit([] {
            std::error_code ec;
            for (const fs::path& p : *made)
                fs::remove_all(p, ec);
        });
    }
    made->push_back(name);
    return name;
}

}  // namespace velumo::fuzz
