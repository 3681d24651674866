#pragma once
// Who listens on a TCP port of this machine, as far as the system lets this
// user see it: the socket from /proc/net/tcp (and tcp6), its owner's user,
// and, when that is this user, the process that holds it.
#include <cstdint>
#include <optional>
#include <string>

namespace velumo {

struct PortHolder {
    std::uint32_t uid = 0;
    std::string user;     // the owner's login name; empty when unknown
    int pid = 0;          // 0: not found (another user's process, or gone)
    std::string command;  // the process's name, when pid is known
};

// `procRoot` is where /proc is ("/proc" but in tests).
std::optional<PortHolder> findPortHolder(std::uint16_t port, const std::string& procRoot = "/proc");

}  // namespace velumo
