/*
 * Looks up the listener of a TCP port in the kernel's socket tables, then follows the socket's
 * inode to a process that holds it. The IPv4 table is tried before the IPv6 one, and the first
 * match ends the search. Once a socket is found a result is returned, and a user or process that
 * cannot be found leaves its field at the default.
 */
#include "platform/port_holder.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace velumo {
namespace {

constexpr const char* kListenState = "0A";

struct ListeningSocket {
    std::uint32_t uid;
    std::string inode;
};

// The listening sockets of one table ("net/tcp" or "net/tcp6") on `port`.
std::optional<ListeningSocket> listenerIn(const std::string& table, std::uint16_t port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // Columns are taken by position, so the unused ones must be read as well to reach uid and
        // inode; a line with fewer than ten is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const std::size_t colon = local.rfind(':');
        if (colon == std::string::npos || state != kListenState)
            continue;
        // The port follows the last colon in hexadecimal: "0100007F:1F90" gives 0x1F90, which is
        // 8080.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        return ListeningSocket{static_cast<std::uint32_t>(std::stoul(uid)), inode};
    }
    return std::nullopt;
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The process with a descriptor on socket `inode`, among those this user
// may look into.
int processWithSocket(const std::string& procRoot, const std::string& inode) {
    // The descriptor links under /proc/<pid>/fd read like "socket:[12345]" for a socket, so the
    // inode is matched as text.
    const std::string wanted = "socket:[" + inode + "]";
    DIR* proc = ::opendir(procRoot.c_str());
    if (!proc)
        return 0;
    int found = 0;
    while (const dirent* e = ::readdir(proc)) {
        const std::string name = e->d_name;
        // Process folders have names of digits only; this passes over ".", "self", "net" and the
        // like.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string fds = procRoot + "/" + name + "/fd";
        DIR* d = ::opendir(fds.c_str());
        // A process may have ended since it was listed, or may not let this user look; the search
        // goes on with the next.
        if (!d)
            continue;
        while (const dirent* f = ::readdir(d)) {
            char target[64] = {};
            const ssize_t n = ::readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == wanted) {
                found = std::stoi(name);
                break;
            }
        }
        ::closedir(d);
        if (found)
            break;
    }
    ::closedir(proc);
    return found;
}

}  // namespace

std::optional<PortHolder> findPortHolder(std::uint16_t port, const std::string& procRoot) {
    std::optional<ListeningSocket> socket;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        if ((socket = listenerIn(procRoot + table, port)))
            break;
    }
    if (!socket)
        return std::nullopt;
    PortHolder holder;
    holder.uid = socket->uid;
    if (const passwd* pw = ::getpwuid(holder.uid))
        holder.user = pw->pw_name;
    // Another user's descriptors cannot be read; only ours are looked for.
    if (holder.uid == ::getuid() && socket->inode != "0") {
        // The process may close the socket or exit after the table was read; pid then stays 0 and
        // command empty.
        holder.pid = processWithSocket(procRoot, socket->inode);
        if (holder.pid)
            holder.command = firstLine(procRoot + "/" + std::to_string(holder.pid) + "/comm");
    }
    return holder;
}

}  // namespace velumo
