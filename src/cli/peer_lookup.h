#pragma once
// A peer named on the command line: a dotted-quad address as it is, any
// other text a host name that the running instance knows.
#include <string>

namespace velumo {

struct PeerLookup {
    bool found = false;
    std::string address;
    std::string name;   // the host's name; the address when given one
    std::string error;  // when not found: what to tell the user, candidates included
};

// `folder`: where the running instance's pipes are (empty: the runtime folder).
PeerLookup lookUpPeer(const std::string& nameOrAddress, const std::string& folder = {});

}  // namespace velumo
