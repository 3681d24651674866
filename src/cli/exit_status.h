#pragma once
// Exit statuses every command of velumo-cli shares (also in --help).

namespace velumo {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

}  // namespace velumo
