#pragma once
#include <string>
#include <vector>

namespace velumo {

class CFtsOption;

// velumo-cli probe ADDRESS: asks the peer's file service and its presence
// service whether they run. Exit 0 when both answer, 1 otherwise.
int runProbe(CFtsOption& options, const std::vector<std::string>& args);

}  // namespace velumo
