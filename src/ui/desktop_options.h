#pragma once
// The options of the desktop program, read before anything starts: a
// request for help or the version, or a mistyped option, must not bring up
// an instance with its first-run entries and its network sweep.
#include <string>
#include <vector>

namespace velumo {

struct DesktopCommandLine {
    enum class Action {
        kRun,         // start with `arguments`
        kHelp,        // print desktopUsage() and end with 0
        kVersion,     // print the version and end with 0
        kUsageError,  // print `error` and the usage, end with 2
    };
    Action action = Action::kRun;
    // For the start-up sequence: the switch (-h or one -r… mode) first, then
    // the paths; a path after "--" that begins with '-' made absolute, so
    // that it is never taken for a switch.
    std::vector<std::string> arguments;
    std::string error;
};

// `args` without the program name. Options may stand anywhere before "--";
// every other argument is a path to send.
DesktopCommandLine parseDesktopCommandLine(const std::vector<std::string>& args);

std::string desktopUsage();

}  // namespace velumo
