#pragma once
// velumo-cli's arguments: one command and its options, parsed with CLI11.
// Every command has its own --help (and -h) and --version; `--` ends the
// options; a message's words after its address are never options.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace velumo {

struct ServeArguments {
    bool json = false;
    std::optional<std::string> saveDir;  // this run only
    std::optional<std::string> name;     // this run only
};

struct SendArguments {
    int port = 0;  // 0: the port in effect
    bool quiet = false;
    bool json = false;
    std::string peer;
    std::vector<std::string> paths;
};

struct MessageArguments {
    int port = 0;
    std::string peer;
    std::vector<std::string> words;
};

struct HostsArguments {
    bool json = false;
};

struct ProbeArguments {
    std::string address;
};

struct CommandLine {
    enum class Command {
        kNone,  // answered already (help, version, a usage error): `exitStatus`
        kServe,
        kSend,
        kMessage,
        kHosts,
        kProbe,
    };
    Command command = Command::kNone;
    int exitStatus = 0;
    ServeArguments serve;
    SendArguments send;
    MessageArguments message;
    HostsArguments hosts;
    ProbeArguments probe;
};

// Help and version go to `out`, usage errors to `err` (exit status 2).
CommandLine parseCommandLine(int argc, const char* const* argv, std::FILE* out = stdout, std::FILE* err = stderr);

// "velumo-cli 0.1.0 (protocol 1.70)".
std::string versionLine();

}  // namespace velumo
