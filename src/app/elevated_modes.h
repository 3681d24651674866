#pragma once
// The command-line modes in which the program, started elevated, makes one
// system change for all users and ends.
#include "app/system_integration.h"

#include <optional>
#include <string>

namespace velumo {

// When `commandLine` (the text after the program name) begins with one of
// the elevated switches (compared case-sensitively on its first four
// characters), does that mode's work in `ctx.system` and returns the exit
// code the process must end with; otherwise nothing, and the normal start
// goes on.
//   -raa   firewall; entry; then autostart: 1 when the autostart entry was set, else 0
//   -rr0   firewall; remove the entry:     1 on success, else 0
//   -rr1   firewall; install the entry:    1 on success, else 0
//   -ra0   firewall; remove autostart:     1 on success, else 0
//   -ra1   firewall; set autostart:        1 on success, else 0
//   -rfire firewall:                       1 when its rules are in place (or none
//                                          were needed), else 0
std::optional<int> runElevatedMode(const std::string& commandLine, const IntegrationContext& ctx);

}  // namespace velumo
