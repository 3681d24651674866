#pragma once
// Host records as discovery would have published them, for tests that fill
// a host table of their own or send a record to a peer.
#include <cstdint>
#include <string>

#include "hosts/host_record.h"

namespace velumo::test {

// Edition and version bytes of a record (bVerType, bVerMain, bVerSec).
struct HostVersion {
    std::uint8_t edition = 0;
    std::uint8_t main = 0;
    std::uint8_t sec = 0;
};
// What an instance of this program in the default edition announces.
inline constexpr HostVersion kThisVersion{1, kOwnVerMain, kOwnVerSec};

// Everything of a host a test may care about besides its identity, name and
// address; the defaults are those of makeHost's short form.
struct HostDetails {
    std::uint8_t online = 1;
    std::uint8_t source = kSourceContacted | kSourceReached;
    std::uint8_t changeCount = 0;
    std::string workGroup{};
    std::string eGuid{};
    HostVersion version{};
};

// A peer that contacted us and that we reached.
HostItem makeHost(const std::string& guid, const std::string& name, const std::string& address,
                  std::uint8_t online = 1, const std::string& eGuid = {});
HostItem makeHost(const std::string& guid, const std::string& name, const std::string& address,
                  const HostDetails& details);

// The own item as the host list holds it: at the own address, from every source.
HostItem makeOwnHost(const std::string& guid, const std::string& name, HostDetails details = {});

}  // namespace velumo::test
