#pragma once
// The program's entry: elevated modes, product settings, first-run
// integration, the command line and the single instance, up to the point
// where the front end creates its main window.
#include "app/settings_store.h"
#include "app/single_instance.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velumo {

// Show commands of the main window.
inline constexpr int kShowNoActivate = 8;
inline constexpr int kShowHidden = 0;

// The switch that starts the program hidden (autostart uses it).
inline constexpr const char* kSwitchHidden = "-h";

// The command line as one text: the arguments joined with '|' into a path
// list (a file manager passes each selected path as an argument of its own).
// Empty arguments are left out, since an empty element would end the list;
// relative paths are made absolute, since the running instance that may
// receive them works in another folder. A first argument that begins with
// '-' is a switch and stays as it is.
std::string commandLineOf(const std::vector<std::string>& arguments);

class ProgramEntry {
public:
    // `instanceFolder` holds the single-instance lock and the hand-off
    // socket; empty means runtimeFolder().
    explicit ProgramEntry(std::string commandLine, std::string instanceFolder = {});
    ~ProgramEntry();
    ProgramEntry(const ProgramEntry&) = delete;
    ProgramEntry& operator=(const ProgramEntry&) = delete;

    // "-h" (compared case-sensitively on two characters) sets the show
    // command to hidden; then the single-instance check. True: this is the
    // only instance, go on and create the main window; a command line of
    // more than four characters is then kept as the start-up path text.
    // False: another instance runs and has been handed the command line (or
    // brought to the front); end. The elevated modes are not this function's
    // business: runEntry() handles them before anything else.
    bool prepareRun(const InstanceTiming& timing = {});

    const std::string& commandLine() const { return commandLine_; }
    int showCommand() const { return showCommand_; }
    // The path list the main window adds to the pending-send list at start.
    const std::string& startupPathText() const { return startupPathText_; }
    // Where the main window starts its HandOffReceiver.
    const std::string& instanceFolder() const { return instanceFolder_; }

private:
    std::string commandLine_;
    int showCommand_ = kShowNoActivate;
    std::string startupPathText_;
    std::string instanceFolder_;
    std::unique_ptr<SingleInstanceLock> lock_;  // held for the life of the module
};

struct EntryHooks {
    // The window part, called when this is the only instance: create the
    // main window (which starts a HandOffReceiver in module.instanceFolder()
    // and adds module.startupPathText()), show it with module.showCommand(),
    // run the loop, tear down. Its result is the exit code.
    std::function<int(ProgramEntry& module)> runWindow;

    // The rest defaults to the real system; tests put their own in.
    // The elevated modes: an exit code when the command line names one.
    std::function<std::optional<int>(const std::string& commandLine)> elevatedMode;
    // The settings object (default: settingsStore()).
    std::function<SettingsStore&()> options;
    // First run only, after the product settings are in place.
    std::function<void(const SettingsStore& options)> firstRunIntegration;
    std::string instanceFolder;  // empty: runtimeFolder()
    InstanceTiming timing;
};

// The start-up sequence. `arguments` are the program's arguments without
// the program name. Returns the exit code: an elevated mode's code, 0 when
// another instance took over, else what runWindow returned.
//
// The elevated modes come first, before the settings object is built, the
// socket library started or any window: under pkexec the process runs as
// root with root's home and no display, so the user's settings (a first run
// there would even create root's settings and integrate for root) and the
// window toolkit must not be touched. The modes need only the module path
// and the product's fixed names.
int runEntry(const std::vector<std::string>& arguments, const EntryHooks& hooks);

}  // namespace velumo
