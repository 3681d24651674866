#pragma once
#include "cli/command_line.h"

namespace velumo {

// velumo-cli hosts [--json]: the hosts the running instance (velumo or
// velumo-cli serve of this user) knows, one line each, or one JSON array.
// 0 when an instance answered, 1 when none runs, 2 for a usage error.
int runHosts(const HostsArguments& args);

}  // namespace velumo
