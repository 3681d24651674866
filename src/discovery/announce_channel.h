#pragma once
// The UDP side of the announce datagram: one socket on the service port that
// sends this instance's announce out of every adapter to its subnet broadcast
// address (at start, when the own record or an adapter changes, and as a
// jittered heartbeat), a goodbye at stop, and hears the others'. It never answers a datagram. What it hears
// goes to `heard` only when the source is a neighbour on the link it came in
// on: inside the subnet of that adapter, not one of the own addresses. A
// forged source anywhere else (routed in through a gateway, or naming a
// subnet of another adapter) is dropped before anyone acts on it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/announce_datagram.h"
#include "discovery/lan_scan.h"
#include "platform/stop_signal.h"
#include "platform/wake_fd.h"

namespace velumo {

inline constexpr int kAnnouncePeriodMs = 6000;

struct AnnounceHooks {
    std::function<std::string()> ownGuid;      // empty: nothing is sent
    std::function<std::uint8_t()> ownCounter;  // a change announces at once
    std::function<std::vector<AdapterEntry>()> adapters;
    // A datagram taken from another host (dotted source address).
    std::function<void(const std::string& source, const AnnounceDatagram&)> heard;
};

struct AnnounceTiming {
    // The heartbeat between instances of ours: each period is drawn from
    // 80 % to 120 % of this, so that hosts started together spread out.
    int periodMs = kAnnouncePeriodMs;
    int adapterGapMs = 3000;  // at most one datagram per adapter in this time
    int adapterRefreshMs = 5000;
};

// Whether a datagram from `source` (network order) that came in on
// `interfaceName` may be acted on: it lies inside the subnet of one of the
// adapter entries of that interface (not its network or broadcast address)
// and is none of the own addresses.
bool isLinkNeighbour(const std::vector<AdapterEntry>& adapters, const std::string& interfaceName,
                     std::uint32_t source);

class AnnounceChannel {
public:
    AnnounceChannel(std::uint16_t port, AnnounceHooks hooks, AnnounceTiming timing = {});
    ~AnnounceChannel();
    AnnounceChannel(const AnnounceChannel&) = delete;
    AnnounceChannel& operator=(const AnnounceChannel&) = delete;

    // Binds the port and starts the thread, which announces at once. False
    // when the socket cannot be had (discovery goes on without it).
    bool start();
    // Sends the goodbye out of every adapter and ends the thread.
    void stop();

private:
    void run();
    // True when the adapter entries changed.
    bool refreshAdapters(std::uint32_t now);
    // Sends to the adapters whose gap has passed; true when all were sent.
    bool sendAll(AnnounceKind kind, std::uint32_t now, bool ignoreGap);
    void receive();

    const std::uint16_t port_;
    const AnnounceHooks hooks_;
    const AnnounceTiming timing_;
    int fd_ = -1;
    WakeFd wake_;
    std::thread thread_;
    StopSignal stop_;   // the poll of the thread also wakes on wake_
    std::mutex mutex_;  // the adapters and own addresses: thread and stop()
    std::vector<AdapterEntry> adapters_;
    std::map<int, std::string> interfaceNames_;  // index -> name, of adapters_
    std::uint32_t adaptersRead_ = 0;
    std::map<std::string, std::uint32_t> lastSent_;  // per adapter entry
};

}  // namespace velumo
