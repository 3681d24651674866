/*
 * Prints the notice about a missing private runtime folder at most once per process, while the
 * returned answer stays the same on repeated calls.
 */
#include "app/runtime_notice.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace velumo {
namespace {

std::string runtimeFolderPlaces() {
    std::string places;
    if (const char* base = std::getenv("XDG_RUNTIME_DIR"); base && *base == '/')
        places += std::string(base) + "/velumo, ";
    places += "/tmp/velumo-" + std::to_string(::getuid()) + ", ~/.cache/velumo-run";
    return places;
}

}  // namespace

bool reportMissingRuntimeFolder(const std::string& folder) {
    if (!folder.empty())
        return false;
    static std::atomic<bool> said{false};
    // exchange() gives the old false to exactly one caller, so threads arriving together still
    // print one notice.
    if (!said.exchange(true))
        std::fprintf(stderr, "velumo: %s (%s: none is a private folder of this user)\n", kNoRuntimeFolderText,
                     runtimeFolderPlaces().c_str());
    return true;
}

}  // namespace velumo
