/*
 * Announces this host by UDP broadcast on each usable adapter and passes on what neighbours
 * announce. start opens the socket and launches the thread in run, which reads the adapters,
 * sends, and then alternates between waiting, receive and sendAll; stop ends that thread and says
 * goodbye from the caller's own. mutex_ guards the adapter list, the interface names and the times
 * of the last sends, while the hooks are called without it. The socket stays open until the
 * destructor, so one object can be started successfully only once.
 */
#include "discovery/announce_channel.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <system_error>

#include "platform/debug_output.h"
#include "platform/tick.h"

namespace velumo {
namespace {

// The longest wait in run's poll, so due announcements and adapter checks may be noticed up to
// half a second late.
constexpr int kTickMs = 500;
// Bounds one call of receive, so a flood cannot keep run from sending; what is left in the socket
// makes the next poll return at once.
constexpr int kDatagramsPerWake = 64;

// Room for the packet information (the adapter) of one datagram.
struct PacketInfoControl {
    // The CMSG macros treat these bytes as a cmsghdr, hence the alignment.
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in_pktinfo))] = {};
};

// One datagram to or from `peer` in `iov`, with its packet information.
msghdr oneBufferMessage(sockaddr_in& peer, iovec& iov, PacketInfoControl& control) {
    // The header only points at peer, iov and control, so the caller's three objects must outlive
    // it; recvmsg writes the sender into peer.
    msghdr msg{};
    msg.msg_name = &peer;
    msg.msg_namelen = sizeof peer;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    return msg;
}

// Keyed by address as well as adapter: two addresses on one adapter keep separate gaps, and a new
// address is not held back by the old one's last send.
std::string entryKey(const AdapterEntry& a) { return a.interfaceName + "/" + std::to_string(a.address); }

bool sendFrom(int fd, const AdapterEntry& a, std::uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = broadcastAddress(a.address, a.mask);
    // Out of this very adapter, from its own address: with several
    // adapters the route alone would pick one for all.
    PacketInfoControl control;
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg = oneBufferMessage(to, iov, control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(if_nametoindex(a.interfaceName.c_str()));
    info.ipi_spec_dst.s_addr = a.address;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    // sendAll calls this with mutex_ held, so MSG_DONTWAIT matters: a full send buffer yields
    // false instead of blocking.
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

bool isLinkNeighbour(const std::vector<AdapterEntry>& adapters, const std::string& interfaceName,
                     std::uint32_t source) {
    std::vector<AdapterEntry> link;
    for (const AdapterEntry& a : adapters) {
        if (a.address == source)
            return false;
        if (a.interfaceName == interfaceName)
            link.push_back(a);
    }
    return inOwnSubnet(link, ntohl(source));
}

AnnounceChannel::AnnounceChannel(std::uint16_t port, AnnounceHooks hooks, AnnounceTiming timing)
    : port_(port), hooks_(std::move(hooks)), timing_(timing) {}

AnnounceChannel::~AnnounceChannel() {
    // The thread and the goodbye both need the socket, so the close comes last.
    stop();
    if (fd_ >= 0)
        ::close(fd_);
}

bool AnnounceChannel::start() {
    if (fd_ >= 0 || wake_.fd() < 0)
        return false;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return false;
    const int one = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port_);
    // Another instance in the same namespace (tests, a second user) shares
    // the port; each one hears the broadcasts.
    if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        // Traced before the close, which could overwrite errno.
        debugTrace("announce: no UDP port %u: %s", port_, std::strerror(errno));
        ::close(fd_);
        // Back to -1, so the destructor does not close the number again and start may be tried
        // once more.
        fd_ = -1;
        return false;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Discovery goes on without the datagrams, as without the port.
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

void AnnounceChannel::stop() {
    // joinable is tested first, so a stop before start leaves stop_ untouched.
    if (!thread_.joinable() || !stop_.stop())
        return;
    wake_.signal();
    thread_.join();
    // Sent after the join, so no announcement of the thread can follow the goodbye; the gap is
    // ignored because a recent announcement would otherwise hold it back.
    sendAll(AnnounceKind::Goodbye, tickCount(), true);
}

bool AnnounceChannel::refreshAdapters(std::uint32_t now) {
    std::vector<AdapterEntry> adapters = hooks_.adapters ? hooks_.adapters() : std::vector<AdapterEntry>{};
    std::lock_guard lock(mutex_);
    const auto same = [](const AdapterEntry& x, const AdapterEntry& y) {
        return x.interfaceName == y.interfaceName && x.address == y.address && x.mask == y.mask;
    };
    // Compared in order and before the old list is replaced, so a mere reordering also counts as a
    // change. The index map is rebuilt regardless, as an adapter created anew can get another
    // index under the same name.
    const bool changed = !std::equal(adapters.begin(), adapters.end(), adapters_.begin(), adapters_.end(), same);
    interfaceNames_.clear();
    for (const AdapterEntry& a : adapters)
        if (const unsigned index = if_nametoindex(a.interfaceName.c_str()))
            interfaceNames_[static_cast<int>(index)] = a.interfaceName;
    adapters_ = std::move(adapters);
    adaptersRead_ = now;
    return changed;
}

bool AnnounceChannel::sendAll(AnnounceKind kind, std::uint32_t now, bool ignoreGap) {
    const std::string guid = hooks_.ownGuid ? hooks_.ownGuid() : std::string();
    const std::string bytes = formatAnnounce({kind, guid});
    // Nothing to send counts as done, else run would keep retrying.
    if (bytes.empty())
        return true;
    std::lock_guard lock(mutex_);
    bool all = true;
    for (const AdapterEntry& a : adapters_) {
        if (a.mask == 0 || (ntohl(a.address) >> 24) == 0 || (ntohl(a.address) >> 24) >= 240)
            continue;
        auto [it, first] = lastSent_.try_emplace(entryKey(a), now);
        // The unsigned difference holds across a wrap of the tick count: last 0xFFFFFF00 and now
        // 0x100 give 0x200, 512 ms.
        if (!first && !ignoreGap && now - it->second < static_cast<std::uint32_t>(timing_.adapterGapMs)) {
            all = false;
            continue;
        }
        it->second = now;
        if (!sendFrom(fd_, a, port_, bytes))
            debugTrace("announce: send on %s failed: %s", a.interfaceName.c_str(), std::strerror(errno));
    }
    return all;
}

void AnnounceChannel::receive() {
    for (int i = 0; i < kDatagramsPerWake; ++i) {
        // One byte more than the maximum, so an overlong datagram shows by its length instead of
        // looking like one that just fits.
        char buf[kAnnounceMax + 1];
        sockaddr_in from{};
        PacketInfoControl control;
        iovec iov{buf, sizeof buf};
        msghdr msg = oneBufferMessage(from, iov, control);
        const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (n < 0)
            return;
        // 0 is no interface index: without packet information the name stays empty and the
        // datagram is ignored.
        int arrival = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                arrival = info.ipi_ifindex;
            }
        const std::uint32_t source = from.sin_addr.s_addr;
        const std::string text = addressText(ntohl(source));
        bool own;
        bool neighbour;
        std::string name;
        {
            // What is needed is copied out here, so that hooks_.heard runs without the lock.
            std::lock_guard lock(mutex_);
            const auto link = interfaceNames_.find(arrival);
            if (link != interfaceNames_.end())
                name = link->second;
            own = std::any_of(adapters_.begin(), adapters_.end(),
                              [&](const AdapterEntry& a) { return a.address == source; });
            neighbour = !name.empty() && isLinkNeighbour(adapters_, name, source);
        }
        // Our own broadcasts come back to us, and a forged source is
        // anywhere: only a neighbour on the link the datagram came in on is
        // heard.
        if (own) {
            debugTrace("announce: own datagram from %s ignored", text.c_str());
            continue;
        }
        if (!neighbour) {
            debugTrace("announce: datagram from %s on %s ignored: not a neighbour on that link", text.c_str(),
                       name.c_str());
            continue;
        }
        const auto datagram = parseAnnounce(std::string_view(buf, static_cast<std::size_t>(n)));
        if (!datagram)
            continue;
        if (hooks_.heard)
            hooks_.heard(text, *datagram);
    }
}

void AnnounceChannel::run() {
    std::uint32_t now = tickCount();
    // Must precede the first send, which walks adapters_ and would find it empty.
    refreshAdapters(now);
    bool pending = !sendAll(AnnounceKind::Announce, now, false);
    std::uint32_t lastAnnounce = now;
    std::minstd_rand random(std::random_device{}());
    const auto drawPeriod = [&] {
        // Gives 80 to 120 percent of the period, drawn afresh each time, so hosts started together
        // drift apart: 10000 ms becomes 8000 to 12000.
        return static_cast<std::uint32_t>(timing_.periodMs) * (80 + random() % 41) / 100;
    };
    std::uint32_t period = drawPeriod();
    std::uint8_t counter = hooks_.ownCounter ? hooks_.ownCounter() : 0;
    while (!stop_.stopping()) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        ::poll(fds, 2, kTickMs);
        // Asked again because stop may be what ended the poll; the thread then leaves without
        // another round.
        if (stop_.stopping())
            break;
        now = tickCount();
        if (fds[0].revents & POLLIN)
            receive();
        // A new address (a renewed lease) is announced at once: the
        // neighbours learn where this host went.
        if (now - adaptersRead_ >= static_cast<std::uint32_t>(timing_.adapterRefreshMs) && refreshAdapters(now))
            pending = true;
        const std::uint8_t c = hooks_.ownCounter ? hooks_.ownCounter() : 0;
        // A changed counter is announced without waiting for the period, which then starts anew.
        if (c != counter || now - lastAnnounce >= period) {
            counter = c;
            lastAnnounce = now;
            period = drawPeriod();
            pending = true;
        }
        if (pending)
            pending = !sendAll(AnnounceKind::Announce, now, false);
    }
}

}  // namespace velumo
