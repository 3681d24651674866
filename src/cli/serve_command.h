#pragma once
#include <string>
#include <vector>

namespace velumo {

class CFtsOption;

// velumo-cli serve: the listener, its services and discovery until SIGINT
// or SIGTERM. Returns the process exit code.
int runServe(CFtsOption& options, const std::vector<std::string>& args);

}  // namespace velumo
