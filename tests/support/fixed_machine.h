#pragma once
// A machine with fixed answers for a host list's own record, so that no test
// (or fuzz input) depends on the machine it runs on. Header only: the fuzz
// targets take it too, without the test support library.
#include <cstdint>
#include <optional>
#include <string>

#include "hosts/host_list_file.h"

namespace velumo::test {

inline OwnHostSource fixedMachine() {
    OwnHostSource s;
    s.diskNumber = [](std::string* companion) {
        *companion = "AV12345678";
        return std::int64_t{512345678};
    };
    s.adapterNumber = [] { return 0u; };
    s.adapterText = [] { return std::string(); };
    s.lastResortAddress = [] { return std::optional<HardwareAddress>(); };
    s.hostName = [] { return std::string("pc-01"); };
    s.userName = [] { return std::string("alice"); };
    return s;
}

}  // namespace velumo::test
