/*
 * Takes the process from its arguments to the window hook. The arguments become one text, which
 * the elevated modes see first; only when they give no exit code are the socket library and the
 * settings object touched. First-run integration follows the overrides, so that its entries carry
 * the product's name and port. The instance check comes last and decides whether the window hook
 * is called or the text goes to the running instance.
 */
#include "app/program_entry.h"
#include "app/runtime_notice.h"

#include "app/elevated_modes.h"
#include "app/system_integration.h"
#include "platform/folders.h"
#include "platform/socket_errors.h"

#include <filesystem>
#include <system_error>

namespace velumo {
namespace {

bool isAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    return ec ? path : full.string();
}

}  // namespace

std::string commandLineOf(const std::vector<std::string>& arguments) {
    std::string line;
    bool first = true;
    for (const std::string& arg : arguments) {
        if (arg.empty())
            continue;
        // Only the first non-empty argument can be a switch; a later "-x" is taken as a file name.
        // In /home/a, "b.txt" and "/c" give "/home/a/b.txt|/c".
        const bool keep = isAbsolute(arg) || (first && arg.front() == '-');
        if (!first)
            line += '|';
        line += keep ? arg : absolutePath(arg);
        first = false;
    }
    return line;
}

ProgramEntry::ProgramEntry(std::string commandLine, std::string instanceFolder)
    : commandLine_(std::move(commandLine)),
      instanceFolder_(instanceFolder.empty() ? runtimeFolder() : std::move(instanceFolder)) {}

ProgramEntry::~ProgramEntry() = default;

bool ProgramEntry::prepareRun(const InstanceTiming& timing) {
    showCommand_ = kShowNoActivate;
    // compare() clips the range to the text, so an empty line merely differs. "-hx" matches as
    // well as "-h".
    if (commandLine_.compare(0, 2, kSwitchHidden) == 0)
        showCommand_ = kShowHidden;

    // Kept in a member, since a local lock would be released on return, before the window runs.
    lock_ = std::make_unique<SingleInstanceLock>(instanceFolder_);
    if (lock_->state() == SingleInstanceLock::State::HeldElsewhere) {
        handOffToRunningInstance(instanceFolder_, commandLine_, timing);
        return false;
    }
    // Acquired, or no lock to be had: then we cannot tell, and running beats
    // refusing to start.
    if (characterCount(commandLine_) > kShortCommandLine)
        startupPathText_ = commandLine_;
    return true;
}

int runEntry(const std::vector<std::string>& arguments, const EntryHooks& hooks) {
    const std::string commandLine = commandLineOf(arguments);

    const std::optional<int> elevated =
        hooks.elevatedMode ? hooks.elevatedMode(commandLine)
                           : runElevatedMode(commandLine, productIntegrationContext(modulePath()));
    // The presence of a code is tested, not its value, so a mode that returns 0 ends the run too.
    if (elevated)
        return *elevated;

    sockerr::startSocketLibrary();
    SettingsStore& options = hooks.options ? hooks.options() : settingsStore();
    options.applyStartupOverrides();
    if (options.firstRun()) {
        if (hooks.firstRunIntegration)
            hooks.firstRunIntegration(options);
        else
            firstRunIntegration(integrationContext(options));
    }

    ProgramEntry module(commandLine, hooks.instanceFolder);
    reportMissingRuntimeFolder(module.instanceFolder());
    if (!module.prepareRun(hooks.timing))
        return 0;
    return hooks.runWindow ? hooks.runWindow(module) : 0;
}

}  // namespace velumo
