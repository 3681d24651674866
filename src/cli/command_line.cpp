#include "cli/command_line.h"

#include <CLI/CLI.hpp>

#include "cli/exit_status.h"
#include "server/protocol_version.h"

namespace velumo {
namespace {

constexpr int kLargestPort = 65535;

// The same two options on every command.
void addHelpAndVersion(CLI::App& app) {
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("--version", versionLine(), "print the version and exit");
}

CLI::App* addCommand(CLI::App& app, const char* name, const char* description) {
    CLI::App* command = app.add_subcommand(name, description);
    addHelpAndVersion(*command);
    return command;
}

void addPort(CLI::App& command, int& port) {
    command.add_option("--port", port, "connect to port N instead of the port in effect (8683)")
        ->type_name("N")
        ->check(CLI::Range(1, kLargestPort).description("1 to 65535"));
}

}  // namespace

std::string versionLine() {
    return std::string("velumo-cli ") + VELUMO_VERSION + " (protocol " + ownProtocolVersion() + ")";
}

CommandLine parseCommandLine(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    CommandLine line;
    CLI::App app("Sends and receives files on the local network without a window.", "velumo-cli");
    addHelpAndVersion(app);
    app.require_subcommand(1);
    app.footer("Every command takes --help. Exit status: 0 done, 1 failed, 2 usage error,\n"
               "3 (send) every path sent but entries inside a folder were skipped.");

    CLI::App* serve = addCommand(app, "serve", "receive transfers and run discovery until stopped");
    serve->add_flag("--json", line.serve.json, "print one JSON object per event");
    serve->add_option("--save-dir", line.serve.saveDir, "store what arrives in DIR (this run only)")->type_name("DIR");
    serve->add_option("--name", line.serve.name, "the name the peers see")->type_name("NAME");
    serve->footer("Exit status: 0 stopped by SIGINT or SIGTERM, 1 the port or the save folder failed, 2 usage error.");

    CLI::App* send = addCommand(app, "send", "send files and folders to one peer");
    addPort(*send, line.send.port);
    send->add_flag("-q,--quiet", line.send.quiet, "no progress and no 'sent' lines; failures are still told");
    send->add_flag("--json", line.send.json, "one JSON object per line: progress about once a second, one result per path");
    send->add_option("ADDRESS", line.send.peer, "the peer's IPv4 address, or a host name the running instance knows")
        ->type_name("")
        ->required();
    send->add_option("PATH", line.send.paths, "files and folders to send")->type_name("")->required();
    send->footer("Exit status: 0 all sent, 1 a path failed or was cancelled, 2 usage error,\n"
                 "3 all sent but entries inside a folder were skipped (named on 'skipped' lines).");

    CLI::App* message = addCommand(app, "message", "send a text message, which the peer shows");
    addPort(*message, line.message.port);
    message->add_option("ADDRESS", line.message.peer, "the peer's IPv4 address, or a host name")
        ->type_name("")
        ->required();
    message->add_option("TEXT", line.message.words, "the words of the text, joined by spaces; never options")
        ->type_name("")
        ->required();
    // Everything after the address is the text, "--version" included.
    message->positionals_at_end();
    message->footer("Exit status: 0 the peer confirmed the text, 1 it did not, 2 usage error.");

    CLI::App* hosts = addCommand(app, "hosts", "list the hosts the running instance knows");
    hosts->add_flag("--json", line.hosts.json, "print one JSON array");
    hosts->footer("Exit status: 0 an instance answered, 1 none runs, 2 usage error.");

    CLI::App* probe = addCommand(app, "probe", "ask whether ADDRESS runs the file and presence services");
    probe->add_option("ADDRESS", line.probe.address, "the peer's IPv4 address")->type_name("")->required();
    probe->footer("Exit status: 0 both services answer, 1 otherwise, 2 usage error.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), out);
        line.exitStatus = kExitDone;
        return line;
    } catch (const CLI::CallForVersion& e) {
        std::fprintf(out, "%s\n", e.what());
        line.exitStatus = kExitDone;
        return line;
    } catch (const CLI::ParseError& e) {
        const std::vector<CLI::App*> chosen = app.get_subcommands();
        const std::string name = chosen.empty() ? "velumo-cli" : "velumo-cli " + chosen.front()->get_name();
        // CLI11 would call an unknown command an unexpected argument.
        const std::string what = chosen.empty() && argc > 1 && argv[1][0] != '-'
                                     ? "unknown command '" + std::string(argv[1]) + "'"
                                     : e.what();
        std::fprintf(err, "%s: %s\nRun '%s --help' for its usage.\n", name.c_str(), what.c_str(), name.c_str());
        line.exitStatus = kExitUsage;
        return line;
    }
    using Command = CommandLine::Command;
    line.command = serve->parsed()     ? Command::kServe
                   : send->parsed()    ? Command::kSend
                   : message->parsed() ? Command::kMessage
                   : hosts->parsed()   ? Command::kHosts
                                       : Command::kProbe;
    return line;
}

}  // namespace velumo
