// velumo-cli: the engine of Velumo without a window.
#include "app/settings_store.h"
#include "cli/command_line.h"
#include "cli/hosts_command.h"
#include "cli/message_command.h"
#include "cli/probe_command.h"
#include "cli/send_command.h"
#include "cli/serve_command.h"
#include "platform/malloc_arenas.h"
#include "platform/socket_errors.h"

int main(int argc, char** argv) {
    velumo::limitMallocArenas();
    // Help, version and usage errors are answered before the settings are
    // read, so they never write a first-run file.
    const velumo::CommandLine line = velumo::parseCommandLine(argc, argv);
    using Command = velumo::CommandLine::Command;
    if (line.command == Command::kNone)
        return line.exitStatus;
    if (line.command == Command::kHosts)
        return velumo::runHosts(line.hosts);

    velumo::SettingsStore& options = velumo::settingsStore();
    velumo::sockerr::startSocketLibrary();
    options.applyStartupOverrides();
    switch (line.command) {
    case Command::kServe:
        return velumo::runServe(options, line.serve);
    case Command::kSend:
        return velumo::runSend(options, line.send);
    case Command::kMessage:
        return velumo::runMessage(options, line.message);
    default:
        return velumo::runProbe(options, line.probe);
    }
}
