#include "cli/serve_command.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "app/CFtsOption.h"
#include "server/NetworkServer.h"

namespace velumo {
namespace {

void printLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int runServe(CFtsOption& options, const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fprintf(stderr, "velumo-cli serve: unexpected argument '%s'\n", args.front().c_str());
        return 2;
    }
    // The signals are taken by this thread alone, with sigtimedwait below;
    // every thread started from here inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    NetworkServer server(options);
    std::atomic<bool> ended{false};
    bool ok = true;
    NetworkServer::Hooks hooks;
    hooks.listening = [](uint16_t port) { printLine("listening on port " + std::to_string(port)); };
    hooks.messageBox = [](const std::string& text, const std::string& title) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    };
    std::thread listenThread([&] {
        ok = server.run(hooks);
        ended = true;
    });

    int signal = 0;
    while (!ended) {
        timespec wait{0, 200 * 1000 * 1000};
        int s = sigtimedwait(&stopSignals, nullptr, &wait);
        if (s > 0) {
            signal = s;
            break;
        }
    }
    server.stop();
    listenThread.join();
    if (!ok) {
        std::fprintf(stderr, "velumo-cli serve: cannot listen on port %d: %s\n", options.port.load(),
                     server.failureText().c_str());
        return 1;
    }
    if (signal)
        printLine("stopped");
    return 0;
}

}  // namespace velumo
