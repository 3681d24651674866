#pragma once
// The identifier this machine puts into every handshake: the cGuid of its own
// host record.
#include <string>

namespace velumo {

// The own host record's cGuid when a host list is loaded in this process,
// else the same identity computed from this machine's numbers (velumo-cli
// send runs without a host list).
std::string ownMachineId();

}  // namespace velumo
