#include "discovery/neighbours.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

namespace velumo {
namespace {

// Split into seconds and microseconds for the socket time-out: 1000 gives 1 s and 0 us, 1500 would
// give 1 s and 500000 us.
constexpr int kReplyWaitMs = 1000;

// Owns the descriptor, so every return path of liveNeighbours() closes it. A failed socket()
// leaves it negative, which the caller has to check.
class NetlinkSocket {
public:
    NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor twice.
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string nameOf(int index, std::map<int, std::string>& names) {
    auto [it, fresh] = names.try_emplace(index);
    // A failed lookup leaves an empty name in the map, so an index is looked up only once per
    // dump.
    if (fresh) {
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(static_cast<unsigned>(index), name))
            it->second = name;
    }
    return it->second;
}

}  // namespace

bool isLiveNeighbourState(std::uint16_t state) {
    return (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)) != 0;
}

std::vector<Neighbour> liveNeighbours() {
    std::vector<Neighbour> out;
    NetlinkSocket s;
    if (s.fd() < 0)
        return out;
    // A kernel that never answers must not hold the sweep.
    const timeval wait{kReplyWaitMs / 1000, (kReplyWaitMs % 1000) * 1000};
    setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    struct {
        nlmsghdr header;
        ndmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ndm_family = AF_INET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(s.fd(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
        return out;

    NeighbourDump dump;
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t n = recv(s.fd(), buffer, sizeof buffer, 0);
        // A cut-off dump still gives what came.
        if (n <= 0 || !dump.take(buffer, static_cast<std::size_t>(n)))
            return std::move(dump.neighbours);
    }
}

bool NeighbourDump::take(const void* bytes, std::size_t size) {
    int left = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (auto* h = static_cast<const nlmsghdr*>(bytes); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
            return false;
        if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
            continue;
        const auto* body = static_cast<const ndmsg*>(NLMSG_DATA(h));
        if (body->ndm_family != AF_INET || !isLiveNeighbourState(body->ndm_state))
            continue;
        int attributesLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
        for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(body) +
                                                       NLMSG_ALIGN(sizeof(ndmsg)));
             RTA_OK(a, attributesLeft); a = RTA_NEXT(a, attributesLeft)) {
            if (a->rta_type != NDA_DST || RTA_PAYLOAD(a) != sizeof(std::uint32_t))
                continue;
            std::uint32_t address;
            std::memcpy(&address, RTA_DATA(a), sizeof address);
            neighbours.push_back({nameOf(body->ndm_ifindex, names_), ntohl(address), body->ndm_state});
        }
    }
    return true;
}

}  // namespace velumo
