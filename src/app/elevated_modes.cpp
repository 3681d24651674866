/*
 * Recognises a switch at the start of the command line, carries out that one change for all users
 * and returns 1 or 0 as exit code. The firewall step runs first in each mode; the mode then
 * chooses the menu or autostart work on top of it. Without a known switch nothing is changed.
 */
#include "app/elevated_modes.h"

#include "app/firewall.h"

#include <cstring>

namespace velumo {
namespace {

// The switches are told apart by their first four characters ("-rfire"
// included), exactly as typed.
constexpr std::size_t kCompared = 4;

// Text after the fourth character is ignored, so "-rr0x" acts like "-rr0", while "-RR0" matches
// nothing.
bool begins(const std::string& commandLine, const char* sw) {
    return commandLine.size() >= kCompared && std::strncmp(commandLine.c_str(), sw, kCompared) == 0;
}

}  // namespace

std::optional<int> runElevatedMode(const std::string& commandLine, const IntegrationContext& ctx) {
    enum class Mode {
        All,
        MenuOff,
        MenuOn,
        AutostartOff,
        AutostartOn,
        Firewall
    };
    std::optional<Mode> mode;
    if (begins(commandLine, kSwitchAll))
        mode = Mode::All;
    else if (begins(commandLine, kSwitchMenuOff))
        mode = Mode::MenuOff;
    else if (begins(commandLine, kSwitchMenuOn))
        mode = Mode::MenuOn;
    else if (begins(commandLine, kSwitchAutostartOff))
        mode = Mode::AutostartOff;
    else if (begins(commandLine, kSwitchAutostartOn))
        mode = Mode::AutostartOn;
    else if (begins(commandLine, kSwitchFirewall))
        mode = Mode::Firewall;
    // Has to come before the firewall call, so that a normal start changes nothing in the system.
    if (!mode)
        return std::nullopt;

    // Its result decides the exit code only in the Firewall mode.
    const bool firewallOpen = registerFirewall(ctx.tools, ctx.modulePath, ctx.port, ctx.firewallSubnets());
    // The system places make every path below an all-users one; user-only script rows are then
    // skipped.
    DesktopEntries reg(ctx.system, ctx.tools);
    const auto menu = [&](bool remove) {
        return reg.installMenu(ctx.modulePath, remove, ctx.displayName, ctx.moduleBaseName);
    };
    // The base name identifies the autostart file, so switching on and off must pass the same one.
    const auto autostart = [&](bool enable) {
        return reg.setAutostart(ctx.autostartCommand(), enable, ctx.moduleBaseName);
    };
    switch (*mode) {
    case Mode::All:
        return menu(false) && autostart(true) ? 1 : 0;
    case Mode::MenuOff:
        return menu(true) ? 1 : 0;
    case Mode::MenuOn:
        return menu(false) ? 1 : 0;
    case Mode::AutostartOff:
        return autostart(false) ? 1 : 0;
    case Mode::AutostartOn:
        return autostart(true) ? 1 : 0;
    case Mode::Firewall:
        // Read by the button that asked for it, which says what came of it.
        return firewallOpen ? 1 : 0;
    }
    return 0;
}

}  // namespace velumo
