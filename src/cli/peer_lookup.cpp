/*
 * Turns a command-line word into a peer address. A dotted quad is taken at once, without a running
 * instance; other text is matched against the hosts that instance knows. The result is either
 * found with address and name, or not found with an error ready to print.
 */
#include "cli/peer_lookup.h"

#include <arpa/inet.h>

#include <vector>

#include "cli/terminal_text.h"
#include "server/host_query.h"

namespace velumo {
namespace {

// inet_pton wants all four decimal parts, so "1.2.3" is treated as a host name.
bool isDottedQuad(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Each entry begins with its own newline, so the list can directly follow a colon.
std::string listOf(const std::vector<KnownHost>& hosts) {
    std::string text;
    for (const KnownHost& h : hosts)
        text += "\n  " + printable(h.name) + "  " + printable(h.address) + (h.online ? "" : "  (offline)");
    return text;
}

}  // namespace

PeerLookup lookUpPeer(const std::string& nameOrAddress, const std::string& folder) {
    PeerLookup result;
    if (isDottedQuad(nameOrAddress)) {
        result.found = true;
        result.address = result.name = nameOrAddress;
        return result;
    }
    const std::optional<std::vector<KnownHost>> hosts = askRunningInstance(folder);
    if (!hosts) {
        result.error = "'" + nameOrAddress +
                       "' is not an address, and no running velumo or velumo-cli serve knows host names";
        return result;
    }
    std::vector<KnownHost> named;
    // The match is exact, so "pc" does not find "PC".
    for (const KnownHost& h : *hosts)
        if (h.name == nameOrAddress)
            named.push_back(h);
    // Of several hosts of that name, the one online is meant.
    if (named.size() > 1) {
        std::vector<KnownHost> online;
        for (const KnownHost& h : named)
            if (h.online)
                online.push_back(h);
        // Three hosts with one online shrink to that one; with none or two online all three stay,
        // and the error lists them.
        if (online.size() == 1)
            named = online;
    }
    if (named.size() == 1 && !named.front().address.empty()) {
        result.found = true;
        result.address = named.front().address;
        result.name = named.front().name;
        return result;
    }
    if (named.empty())
        result.error = "no host is named '" + nameOrAddress + "'; known hosts:" +
                       (hosts->empty() ? std::string(" none") : listOf(*hosts));
    else
        result.error = "several hosts are named '" + nameOrAddress + "'; give the address:" + listOf(named);
    return result;
}

}  // namespace velumo
