#pragma once
#include "cli/command_line.h"

namespace velumo {

class SettingsStore;

// velumo-cli probe ADDRESS: asks the peer's file service and its presence
// service whether they run. Exit 0 when both answer, 1 otherwise.
int runProbe(SettingsStore& options, const ProbeArguments& args);

}  // namespace velumo
