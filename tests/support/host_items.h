#pragma once
// Host records as discovery would have published them, for tests that fill
// a host table of their own.
#include <cstdint>
#include <string>

#include "hosts/host_record.h"

namespace velumo::test {

// A peer that contacted us and that we reached.
HostItem makeHost(const std::string& guid, const std::string& name, const std::string& address,
                  std::uint8_t online = 1, const std::string& eGuid = {});

}  // namespace velumo::test
