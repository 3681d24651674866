#pragma once
// The system programs that the desktop integration drives, by name, so that
// tests can put recording stand-ins in their place.
#include "platform/child_process.h"

#include <unistd.h>

#include <string>

namespace velumo {

struct ExternalTools {
    std::string pkexec = "pkexec";
    std::string ufw = "ufw";
    std::string firewallCmd = "firewall-cmd";
    std::string updateDesktopDatabase = "update-desktop-database";
    // ufw's own switch, readable without rights ("ENABLED=yes|no").
    std::string ufwConfig = "/etc/ufw/ufw.conf";
    // Where programs named without a '/' are looked for.
    std::string searchPath = defaultProgramSearchPath();
    // Firewall tools only work with administrator rights; without them the
    // firewall is only inspected, never changed.
    bool privileged = ::geteuid() == 0;
    int toolTimeoutMs = 30 * 1000;
    // Includes the time the user needs to answer the password prompt.
    int elevatedTimeoutMs = 10 * 60 * 1000;

    std::string find(const std::string& name) const { return findProgram(name, searchPath); }
};

}  // namespace velumo
