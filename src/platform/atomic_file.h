#pragma once
// Replacing a whole file so that a crash or a full disk leaves either the old
// or the new content, never a part of it.
#include <filesystem>
#include <string_view>

namespace velumo {

// Writes `bytes` to a temporary file in the target's folder, flushes it to
// disk and renames it over `path`. A file that existed keeps its permission
// bits; a new one is private to the user (0600). False, with the target left
// as it was, when any step fails.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velumo
