#pragma once
#include <string>

namespace velumo {

// The protocol version this program speaks, written as a host's version is ("1.70").
std::string ownProtocolVersion();

}  // namespace velumo
