#pragma once
#include <string>
#include <vector>

namespace velumo {

class CFtsOption;

// velumo-cli send [--port N] ADDRESS PATH...: sends each path to the peer,
// one after another, without a running instance. Returns the process exit
// code: 0 when every path arrived, 1 when any failed or the user cancelled,
// 2 for a usage error.
int runSend(CFtsOption& options, const std::vector<std::string>& args);

}  // namespace velumo
