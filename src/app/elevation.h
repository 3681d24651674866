#pragma once
// Running the program itself with administrator rights for one system change.
#include "app/external_tools.h"

#include <optional>
#include <string>

namespace velumo {

// pkexec's own exit codes: the request was dismissed (126), or refused,
// failed, or no authentication agent could ask (127).
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecNotAuthorized = 127;

// Runs `pkexec <modulePath> <switchText>` as a child and waits for it (pkexec
// refuses to serve a parent that has gone). The program's exit code, or
// nothing when it did not run: no pkexec, dismissed, refused, no agent, a
// relative `modulePath`, or the time limit passed.
std::optional<int> runElevated(const ExternalTools& tools, const std::string& modulePath,
                               const std::string& switchText);

}  // namespace velumo
