#include "cli/hosts_command.h"

#include "cli/exit_status.h"
#include <json/json.h>

#include <algorithm>
#include <cstdio>

#include "cli/terminal_text.h"
#include "server/host_query.h"

namespace velumo {

int runHosts(const HostsArguments& args) {
    const bool json = args.json;
    const std::optional<std::vector<KnownHost>> hosts = askRunningInstance();
    if (!hosts) {
        std::fprintf(stderr, "velumo-cli hosts: no running instance answers (start velumo or velumo-cli serve)\n");
        return kExitFailed;
    }
    if (json) {
        Json::Value list(Json::arrayValue);
        for (const KnownHost& h : *hosts) {
            Json::Value item(Json::objectValue);
            item["name"] = h.name;
            item["address"] = h.address;
            item["online"] = h.online;
            item["protocol"] = h.version;
            list.append(item);
        }
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        std::printf("%s\n", Json::writeString(builder, list).c_str());
        return kExitDone;
    }
    // Names are padded by their bytes: good enough for a script's columns.
    std::size_t width = 4;
    for (const KnownHost& h : *hosts)
        width = std::max(width, printable(h.name).size());
    for (const KnownHost& h : *hosts)
        std::printf("%-*s  %-15s  %-7s  %s\n", static_cast<int>(width), printable(h.name).c_str(),
                    printable(h.address).c_str(), h.online ? "online" : "offline",
                    h.version.empty() ? "-" : ("protocol " + printable(h.version)).c_str());
    return kExitDone;
}

}  // namespace velumo
