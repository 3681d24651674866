#include "support/netns_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

namespace velumo::test {

int socketInNamespace(const std::string& ns, int type, int protocol) {
    int fd = -1;
    // setns changes only the calling thread, so a thread of its own does it.
    std::thread([&] {
        const int nsFd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0)
            return;
        if (::setns(nsFd, CLONE_NEWNET) == 0)
            fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
        ::close(nsFd);
    }).join();
    return fd;
}

bool sendForgedDatagram(int rawFd, const std::string& from, const std::string& to, std::uint16_t port,
                        const std::string& payload) {
    // The kernel fills in the IP checksum and length; UDP over IPv4 may go
    // without a checksum.
    std::string packet(sizeof(iphdr) + sizeof(udphdr) + payload.size(), '\0');
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = sizeof(iphdr) / 4;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
    if (::inet_pton(AF_INET, from.c_str(), &ip->saddr) != 1 || ::inet_pton(AF_INET, to.c_str(), &ip->daddr) != 1)
        return false;
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(port);
    udp->dest = htons(port);
    udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
    packet.replace(sizeof(iphdr) + sizeof(udphdr), payload.size(), payload);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ip->daddr;
    return ::sendto(rawFd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) == static_cast<ssize_t>(packet.size());
}

int connectFromNamespace(const std::string& ns, const std::string& address, std::uint16_t port) {
    const int fd = socketInNamespace(ns, SOCK_STREAM);
    if (fd < 0)
        return -1;
    // Set before connecting, because on Linux the send time-out also limits how long a blocking
    // connect may take.
    timeval t{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace velumo::test
