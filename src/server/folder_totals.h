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
// The send waits for the count; a slow disk or network folder is not worth it.
inline constexpr int kMostCountingMs = 300;

// None when `path` is not a folder, holds more than `mostEntries` entries,
// or takes longer than `mostMs` to count.
std::optional<FolderTotals> countFolder(const std::string& path, std::size_t mostEntries = kMostEntriesCounted,
                                        int mostMs = kMostCountingMs);

}  // namespace velumo
