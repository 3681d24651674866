#include "cli/probe_command.h"

#include "cli/exit_status.h"
#include <cstdio>

#include "app/CFtsOption.h"
#include "server/session.h"

namespace velumo {

int runProbe(CFtsOption& options, const std::vector<std::string>& args) {
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
        std::fprintf(stderr, "usage: velumo-cli probe ADDRESS\n");
        return kExitUsage;
    }
    const std::string& address = args[0];
    Session session(options);
    const Session::ProbeAnswer answer = session.probe(address);
    std::printf("%s port %d: file service %s, presence %s\n", address.c_str(), options.port.load(),
                answer.fileService ? "answers" : "does not answer", answer.presence ? "answers" : "does not answer");
    return answer.fileService && answer.presence ? kExitDone : kExitFailed;
}

}  // namespace velumo
