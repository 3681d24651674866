#pragma once
#include "cli/command_line.h"

namespace velumo {

class SettingsStore;

// velumo-cli serve: the listener, its services and discovery until SIGINT
// or SIGTERM. Returns the process exit code.
int runServe(SettingsStore& options, const ServeArguments& args);

}  // namespace velumo
