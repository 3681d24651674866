/*
 * Builds a host source whose callbacks never look at the real machine: constants for disk number,
 * companion text and names, zero or empty answers for the adapter and last-resort address.
 */
#include "support/fixed_machine.h"

#include <optional>
#include <string>

namespace velumo::fuzz {

OwnHostSource fixedMachine() {
    OwnHostSource s;
    s.diskNumber = [](std::string* companion) {
        *companion = "WD-FUZZ0001";
        return std::int64_t{512345678};
    };
    s.adapterNumber = [] { return 0u; };
    s.adapterText = [] { return std::string(); };
    s.lastResortAddress = [] { return std::optional<HardwareAddress>(); };
    s.hostName = [] { return std::string("fuzz-pc"); };
    s.userName = [] { return std::string("fuzzer"); };
    return s;
}

}  // namespace velumo::fuzz
