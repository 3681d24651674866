// velumo-cli: the engine of Velumo without a window.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/CFtsOption.h"
#include "cli/exit_status.h"
#include "cli/hosts_command.h"
#include "cli/message_command.h"
#include "cli/probe_command.h"
#include "cli/send_command.h"
#include "cli/serve_command.h"
#include "platform/socket_errors.h"

namespace {

void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: velumo-cli COMMAND [ARGS]\n"
                 "  serve [--json]          receive transfers and run discovery until stopped\n"
                 "  send [--port N] ADDRESS|NAME PATH...\n"
                 "                          send files and folders to the peer at ADDRESS, or\n"
                 "                          to the host NAME that the running instance knows\n"
                 "  message ADDRESS|NAME TEXT...\n"
                 "                          send a text message, which the peer shows\n"
                 "  hosts [--json]          list the hosts the running instance knows\n"
                 "  probe ADDRESS           ask whether ADDRESS runs the file and presence services\n"
                 "options (with any command): --help, --version\n"
                 "exit status of send: 0 all sent, 1 a path failed or was cancelled, 2 usage error,\n"
                 "  3 all paths sent but entries inside a folder were skipped (named on 'skipped' lines)\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return velumo::kExitUsage;
    }
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    // Answered before the settings are read, so they never write a first-run file.
    auto asked = [&](const char* option) {
        if (command == option)
            return true;
        for (const auto& a : args)
            if (a == option)
                return true;
        return false;
    };
    if (asked("--version")) {
        std::printf("velumo-cli %s\n", VELUMO_VERSION);
        return velumo::kExitDone;
    }
    if (asked("--help") || command == "-h") {
        usage(stdout);
        return velumo::kExitDone;
    }

    velumo::CFtsOption& options = velumo::ftsOption();
    velumo::sockerr::startSocketLibrary();
    options.applyStartupOverrides();

    if (command == "serve")
        return velumo::runServe(options, args);
    if (command == "send")
        return velumo::runSend(options, args);
    if (command == "message")
        return velumo::runMessage(options, args);
    if (command == "hosts")
        return velumo::runHosts(args);
    if (command == "probe")
        return velumo::runProbe(options, args);
    std::fprintf(stderr, "velumo-cli: unknown command '%s'\n", command.c_str());
    usage(stderr);
    return velumo::kExitUsage;
}
