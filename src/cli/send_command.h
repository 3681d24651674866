#pragma once
#include <string>
#include <vector>

#include "cli/exit_status.h"

namespace velumo {

class CFtsOption;

// Exit statuses of velumo-cli send (also in its manual page and --help).
inline constexpr int kSendAllSent = kExitDone;
inline constexpr int kSendFailed = kExitFailed;  // a path failed, or the user cancelled
inline constexpr int kSendUsage = kExitUsage;
// Every path arrived, but entries inside a folder were skipped (special
// files, broken links, folders reached twice), each named on a line.
inline constexpr int kSendSkippedEntries = 3;

// velumo-cli send [--port N] ADDRESS PATH...: sends each path to the peer,
// one after another, without a running instance. Returns the exit status.
int runSend(CFtsOption& options, const std::vector<std::string>& args);

}  // namespace velumo
