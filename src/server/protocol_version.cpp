/*
 * Joins the two version constants with a dot.
 */
#include "server/protocol_version.h"

#include "hosts/host_record.h"

namespace velumo {

std::string ownProtocolVersion() { return std::to_string(kOwnVerMain) + "." + std::to_string(kOwnVerSec); }

}  // namespace velumo
