#pragma once
#include "cli/command_line.h"
#include "cli/exit_status.h"

namespace velumo {

class SettingsStore;

// Exit statuses of velumo-cli send (also in its manual page and --help).
inline constexpr int kSendAllSent = kExitDone;
inline constexpr int kSendFailed = kExitFailed;  // a path failed, or the user cancelled
inline constexpr int kSendUsage = kExitUsage;
// Every path arrived, but entries inside a folder were skipped (special
// files, unreadable entries, broken links, folders reached twice), each
// named on a line.
inline constexpr int kSendSkippedEntries = 3;

// velumo-cli send: sends each path to the peer, one after another, without
// a running instance. Result lines go to standard output; the progress
// line to standard error when that is a terminal. Returns the exit status.
int runSend(SettingsStore& options, const SendArguments& args);

}  // namespace velumo
