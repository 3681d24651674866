#pragma once
// The identifier this machine puts into every handshake: the cGuid of its own
// host record, made from the machine identity numbers.
#include <cstdint>
#include <string>

namespace velumo {

// Longest cGuid text (its field holds 16 characters and the NUL).
inline constexpr std::size_t kMachineIdChars = 16;

// cGuid from the disk number and, when the disk number is not usable (1 or
// less, or kNoDiskNumber), from the adapter number: "M_<disk>" or
// "M_<adapter>", cut to kMachineIdChars; an adapter number of 1 or 600000000
// turns the leading 'M' into 'X'. Empty when neither number is usable (the
// NetBIOS fallback of the Windows build has no counterpart here).
std::string machineIdOf(std::int64_t diskNumber, std::uint32_t adapterNumber);

// machineIdOf() of this machine, computed on the first call.
std::string ownMachineId();

}  // namespace velumo
