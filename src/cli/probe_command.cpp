/*
 * Runs one Session::probe against the address, prints a line with both answers and turns them into
 * the exit status.
 */
#include "cli/probe_command.h"

#include "cli/exit_status.h"
#include <cstdio>

#include "app/settings_store.h"
#include "server/session.h"

namespace velumo {

int runProbe(SettingsStore& options, const ProbeArguments& args) {
    const std::string& address = args.address;
    Session session(options);
    const Session::ProbeAnswer answer = session.probe(address);
    std::printf("%s port %d: file service %s, presence %s\n", address.c_str(), options.port.load(),
                answer.fileService ? "answers" : "does not answer", answer.presence ? "answers" : "does not answer");
    // One silent service is enough for kExitFailed; the line printed above says which one.
    return answer.fileService && answer.presence ? kExitDone : kExitFailed;
}

}  // namespace velumo
