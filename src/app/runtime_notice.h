#pragma once
// Without a private runtime folder the pipes, the hand-off socket and the
// single-instance lock all fail, and no peer ever shows up. That is said
// once per process instead of failing silently.
#include <string>
#include "platform/translatable.h"

namespace velumo {

// Shown (standard error, and a message box in the window) when none of the
// runtime folder's places is ours.
inline constexpr const char* kNoRuntimeFolderText =
    VELUMO_TRANSLATABLE("Core", "没有可用的运行目录: 用户列表、其他实例与单实例检查都不可用");

// When `folder` (a result of runtimeFolder()) is empty, writes the notice
// with the places tried to standard error, the first time only. True when
// `folder` is empty.
bool reportMissingRuntimeFolder(const std::string& folder);

}  // namespace velumo
