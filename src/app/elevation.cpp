#include "app/elevation.h"

#include "platform/debug_output.h"

namespace velumo {

std::optional<int> runElevated(const ExternalTools& tools, const std::string& modulePath,
                               const std::string& switchText) {
    // pkexec looks a relative name up in root's PATH: only an absolute path
    // is sure to be this program.
    if (modulePath.empty() || modulePath.front() != '/')
        return std::nullopt;
    const std::string pkexec = tools.find(tools.pkexec);
    if (pkexec.empty()) {
        debugOutput("elevation: no pkexec");
        return std::nullopt;
    }
    ChildOptions options;
    options.timeoutMs = tools.elevatedTimeoutMs;
    options.captureOutput = false;  // its text agent may need the terminal
    options.inheritStdin = true;
    const ChildResult r = runChild({pkexec, modulePath, switchText}, options);
    debugOutput("elevation: " + switchText + " -> " + std::to_string(r.exitCode));
    if (!r.started || r.timedOut || r.exitCode < 0 || r.exitCode == kPkexecDismissed ||
        r.exitCode == kPkexecNotAuthorized)
        return std::nullopt;
    return r.exitCode;
}

}  // namespace velumo
