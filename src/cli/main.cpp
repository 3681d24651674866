// velumo-cli: the engine of Velumo without a window.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/CFtsOption.h"
#include "cli/send_command.h"
#include "cli/serve_command.h"
#include "platform/socket_errors.h"

namespace {

void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: velumo-cli COMMAND [ARGS]\n"
                 "  serve                   receive transfers and run discovery until stopped\n"
                 "  send [--port N] ADDRESS PATH...\n"
                 "                          send files and folders to the peer at ADDRESS\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        usage(stdout);
        return 0;
    }
    std::vector<std::string> args(argv + 2, argv + argc);

    velumo::CFtsOption& options = velumo::ftsOption();
    velumo::sockerr::startSocketLibrary();
    options.applyStartupOverrides();

    if (command == "serve")
        return velumo::runServe(options, args);
    if (command == "send")
        return velumo::runSend(options, args);
    std::fprintf(stderr, "velumo-cli: unknown command '%s'\n", command.c_str());
    usage(stderr);
    return 2;
}
