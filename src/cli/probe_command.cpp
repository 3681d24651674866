#include "cli/probe_command.h"

#include <cstdio>

#include "app/CFtsOption.h"
#include "discovery/presence_client.h"
#include "discovery/presence_messages.h"
#include "hosts/host_table.h"

namespace velumo {

int runProbe(CFtsOption& options, const std::vector<std::string>& args) {
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
        std::fprintf(stderr, "usage: velumo-cli probe ADDRESS\n");
        return 2;
    }
    const std::string& address = args[0];
    PresenceContext context;
    context.table = &hostTable();
    context.isAnswer = &options.isAnswer;
    context.port = &options.port;
    context.pipeName = options.pipeName();

    const bool service = serviceProbe(context, address);
    const int alive = aliveProbe(context, address);
    std::printf("%s port %d: file service %s, presence %s\n", address.c_str(), options.port.load(),
                service ? "answers" : "does not answer", alive == presence::kAlive ? "answers" : "does not answer");
    return service && alive == presence::kAlive ? 0 : 1;
}

}  // namespace velumo
