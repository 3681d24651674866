/*
 * Turns the program's arguments into one action plus the argument list for the start-up sequence.
 * One pass sorts them into a single switch and a list of paths. Help, version and usage errors
 * return at once, so whichever stands first on the line decides. Only a pass that reaches the end
 * fills the argument list.
 */
#include "ui/desktop_options.h"

#include <filesystem>
#include <system_error>

#include "app/program_entry.h"
#include "app/system_integration.h"

namespace velumo {
namespace {

// The elevated modes are told apart by their first four characters, as
// the start-up sequence compares them.
bool isModeSwitch(const std::string& arg) {
    for (const char* sw : {kSwitchAll, kSwitchMenuOff, kSwitchMenuOn, kSwitchAutostartOff, kSwitchAutostartOn,
                           kSwitchFirewall})
        if (arg.size() >= 4 && arg.compare(0, 4, sw, 4) == 0)
            return true;
    return false;
}

std::string absoluteForm(const std::string& path) {
    // The error_code overload reports failure instead of throwing. The "./" form still names the
    // same file and no longer begins with '-'.
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    return ec ? "./" + path : full.string();
}

}  // namespace

DesktopCommandLine parseDesktopCommandLine(const std::vector<std::string>& args) {
    DesktopCommandLine out;
    std::string switchArg;
    std::vector<std::string> paths;
    bool optionsEnd = false;
    for (const std::string& arg : args) {
        // An empty argument goes to the paths, which also keeps front() from being called on an
        // empty string.
        if (optionsEnd || arg.empty() || arg.front() != '-') {
            paths.push_back(optionsEnd && !arg.empty() && arg.front() == '-' ? absoluteForm(arg) : arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
        } else if (arg == "--help") {
            out.action = DesktopCommandLine::Action::kHelp;
            return out;
        } else if (arg == "--version") {
            out.action = DesktopCommandLine::Action::kVersion;
            return out;
        } else if (arg == kSwitchHidden || isModeSwitch(arg)) {
            // Repeating the same switch is accepted; two different ones, such as -h with -rr1, are
            // an error.
            if (!switchArg.empty() && switchArg != arg) {
                out.action = DesktopCommandLine::Action::kUsageError;
                out.error = "options '" + switchArg + "' and '" + arg + "' exclude each other";
                return out;
            }
            switchArg = arg;
        } else {
            out.action = DesktopCommandLine::Action::kUsageError;
            out.error = "unknown option '" + arg + "'";
            return out;
        }
    }
    // The switch goes first wherever it stood: "a.txt -h b.txt" becomes -h, a.txt, b.txt.
    if (!switchArg.empty())
        out.arguments.push_back(switchArg);
    out.arguments.insert(out.arguments.end(), paths.begin(), paths.end());
    return out;
}

std::string desktopUsage() {
    return "usage: velumo [-h] [PATH...]\n"
           "       velumo -raa | -rr0 | -rr1 | -ra0 | -ra1 | -rfire\n"
           "  -h          start hidden, with only the notification-area icon\n"
           "  PATH...     files and folders to send (after --, also names beginning with -)\n"
           "  -raa        add the file-manager and autostart entries and open the firewall\n"
           "  -rr1, -rr0  add or remove the file-manager entries\n"
           "  -ra1, -ra0  switch the autostart entry on or off\n"
           "  -rfire      open the firewall only\n"
           "  --help      print this help\n"
           "  --version   print the version\n";
}

}  // namespace velumo
