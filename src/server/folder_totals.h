#pragma once
// How many files and bytes a folder about to be sent holds, counted the way
// the sender walks it (links followed, each folder once, only regular
// files), so that its row can show a share of the whole. Bounded: a tree
// too large to count at once has no total.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velumo {

struct FolderTotals {
    std::uint32_t files = 0;
    std::uint64_t bytes = 0;
};

inline constexpr std::size_t kMostEntriesCounted = 50000;

// None when `path` is not a folder or holds more than `mostEntries` entries.
std::optional<FolderTotals> countFolder(const std::string& path, std::size_t mostEntries = kMostEntriesCounted);

}  // namespace velumo
