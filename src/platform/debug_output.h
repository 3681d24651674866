#pragma once
// Diagnostic lines for developers: standard error, only with VELUMO_DEBUG=1.
#include <string>

namespace velumo {

void debugOutput(const std::string& line);

}  // namespace velumo
