#pragma once
// Folders of a fuzz target's own: on tmpfs when there is one (every
// finished file and every save is synced), removed when the process ends.
#include <filesystem>
#include <string>

namespace velumo::fuzz {

// A new folder whose name begins with `prefix`; aborts when none can be made.
std::filesystem::path scratchFolder(const std::string& prefix);

}  // namespace velumo::fuzz
