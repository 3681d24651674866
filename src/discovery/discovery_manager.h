#pragma once
// Discovery of one instance: the host list file and its change intake, the
// menu pipe, the refresh thread (stored hosts first, then passes over the
// known hosts, and the farewell at stop) and the sweep thread (addresses
// asked for soon and the kernel's neighbours first, then the own subnets
// near the own address, address by address).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "discovery/connection_engine.h"
#include "discovery/announce_channel.h"
#include "discovery/host_probe.h"
#include "discovery/lan_scan.h"
#include "discovery/notice_queue.h"
#include "discovery/presence_client.h"
#include "platform/event.h"
#include "platform/stop_signal.h"

namespace velumo {

class SettingsStore;
class HostListFile;
class HostTable;
class PipeServer;

// Section "discovery" of config.ini.
struct DiscoverySettings {
    bool scan = true;          // scan=0: no sweep; stored hosts and peers that call still work
    bool announce = true;      // announce=0: no announce datagrams sent or heard
    AdapterFilter interfaces;  // interfaces= empty: every eligible adapter
    // sweepmax= a prefix length: wider subnets are swept only in that many
    // addresses nearest the own address.
    int sweepMaxPrefix = kDefaultSweepMaxPrefix;
    // identity= a text of the user's own in place of the machine's identity
    // (a cloned machine shares that with its original).
    std::string identity;
    static DiscoverySettings read(const SettingsStore& options);
};

class DiscoveryManager final : public ProbeOwner {
public:
    // `pipeFolder`: where the pipes live (empty: the runtime folder).
    // `engine`: the connection engine (default: the process-wide one); it
    // is stopped by stop().
    DiscoveryManager(SettingsStore& options, HostTable& table, std::string pipeFolder = {},
                     ConnectionEngine* engine = nullptr);
    ~DiscoveryManager() override;
    DiscoveryManager(const DiscoveryManager&) = delete;
    DiscoveryManager& operator=(const DiscoveryManager&) = delete;

    // Loads the host list and starts the threads. False when the host list
    // cannot be loaded: discovery then stays off for the run.
    bool start();
    // Says goodbye to the online hosts and ends every thread. False when
    // already stopped (or never started).
    bool stop();

    bool started() const { return started_.load(); }
    const StopSignal& stopSignal() const override { return stop_; }
    // Ends the pauses of the threads early (a changed own record, a stop).
    Event& wakeEvent() { return wake_; }
    // The host list of this run; null before a successful start.
    HostListFile* hostList() { return hostList_.get(); }
    const std::string& pipeFolder() const { return pipeFolder_; }
    const DiscoverySettings& settings() const { return settings_; }

    // The record publisher of the probes: nothing is sent when the stored
    // item equals the record; otherwise the record is queued for the
    // user-record pipe (the engine's worker must not wait for the pipe), or
    // without a queue sent as publishNow does.
    bool publish(const HostRecord& record, int attempts) override;
    // The options page's rename: the own item takes `name`, its change
    // counter moves on (so that every peer fetches the record again), the
    // record is published and the threads are woken.
    bool renameOwnHost(const std::string& name);

    // Probes `address` (dotted IPv4) ahead of the sweep, e.g. a host that
    // just contacted us and is not online in the table. Bounded: a full queue drops the address, and one
    // address is probed at most once in a few seconds.
    void probeSoon(const std::string& address);
    // Sweep passes finished since start (each rebuilds the adapter list).
    int sweepPasses() const { return sweepPasses_.load(); }

    const PresenceContext& presence() const override { return presence_; }
    void startBlockingProbe(const std::string& address, ProbeMode mode) override;
    void ownIdentityAt(const std::string& address) override;

    // What discovery has to tell the user, said once each (another machine
    // with this machine's identity); also written to standard error. The
    // texts since the last call.
    std::vector<std::string> takeNotices();

    // The own change counter.
    std::uint8_t ownCounter() const;

    // Pool sizes on this platform.
    static constexpr int kSweepPool = 70;
    static constexpr int kRefreshPool = 26;
    // Probes of announcing hosts in flight at once: as many as the limiter
    // saves up, so that a room of hosts starting together is probed at
    // once; one more announce finds none free and is dropped.
    static constexpr int kAnnouncePool = 40;

private:
    struct ProbeThread {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    struct Pool {
        std::vector<std::unique_ptr<ConnectionContext>> contexts;
        std::vector<std::unique_ptr<ProbeState>> states;
        void make(ConnectionEngine& engine, int n);
        bool allIdle() const;
        void closeSockets();
    };

    void onIntake(std::span<const std::uint8_t> record);
    void startAnnounce();
    void onAnnounce(const std::string& source, const AnnounceDatagram& datagram);
    // Probes the announcing hosts whose time has come; true when more wait.
    bool probeAnnouncedDue();
    // One connection to an announcing host: the counter sync.
    void probeAnnounced(const std::string& source, const std::optional<HostItem>& stored,
                        const std::string& guid);
    // A record that moves an online host we reached: merged only when the
    // host's old address no longer answers as it.
    void checkMove(std::vector<std::uint8_t> message, const std::string& oldAddress);
    // Whether `address` answers with this instance's identity.
    void checkCloneAt(const std::string& address);
    void sayClone(const std::string& address);
    // Runs `work` on a probe thread; false when none could be had.
    bool runProbeThread(std::function<void()> work);
    void refreshThread();
    void initialProbe();
    void refreshPasses();
    // Whether the host of ours at `address` announced itself lately.
    bool heardLately(const std::string& address, const std::string& guid, std::uint32_t now);
    // Alive probes for hosts of ours whose announces stopped.
    void checkHeartbeats(std::uint32_t now);
    // The identity keys of the online hosts a refresh round confirms (all,
    // or those that do not announce), from a random point on; `announcing`
    // (when given) receives how many online hosts announce.
    std::deque<std::string> onlineRound(bool everyOne, std::size_t* announcing);
    void farewell();
    void sweepThread();
    void sweepOnce();
    std::vector<AddressRange> refreshAdapters(std::string& ownList);
    // Queues the kernel's neighbours that the table does not hold; how many.
    std::size_t queueNeighbours();
    // Probes the queued addresses; false at stop.
    bool serveSoon();
    bool soonQueued();
    // Whether the table holds an online host at `address`.
    bool onlineAt(const std::string& address);
    // A wait of the sweep on the wake event that also ends when an address
    // is queued; true when the wake event ended it.
    bool sweepRest(int ms);
    void restServingSoon(int ms);
    bool sweepAddress(const std::string& address);
    HostRecord ownRecord() const;
    // Up to `attempts` opens of the user-record pipe, 200 ms apart (an
    // offline record: as an offline notice); true when sent.
    bool publishNow(const HostRecord& record, int attempts);
    // Waits on the wake event; true when it was set (or pulsed).
    bool pause(int ms) { return wake_.wait(ms); }
    // The rest after a pass: true when woken or the own counter moved.
    bool restUntilChange(int ms, std::uint8_t seenCounter);
    void joinProbeThreads();

    SettingsStore& options_;
    HostTable& table_;
    ConnectionEngine& engine_;
    std::string pipeFolder_;
    DiscoverySettings settings_;
    PresenceContext presence_;
    std::unique_ptr<HostListFile> hostList_;
    std::string ownGuid_;  // as the load made it; fixed for the run
    std::unique_ptr<NoticeQueue> pipeQueue_;
    std::unique_ptr<PipeServer> intake_;
    std::unique_ptr<PipeServer> menu_;
    std::unique_ptr<AnnounceChannel> announce_;
    Pool sweep_;
    Pool refresh_;
    Pool farewell_;
    Pool announced_;
    // The announce thread's own: ten probes a second, forty saved up for a
    // room of hosts that start together.
    AnnounceRateLimit announceLimit_{{.perSourceMs = 2000, .perSecond = 10, .sources = 256, .burst = kAnnouncePool}};
    struct Heard {
        std::string guid;
        std::uint32_t at = 0;  // tick of the last announce
    };
    struct AnnouncedHost {
        std::uint32_t due = 0;  // tick
        std::string address;
        std::string guid;
    };
    std::mutex announcedMutex_;
    std::vector<AnnouncedHost> announcedDue_;                  // taken by the refresh thread
    std::minstd_rand announceRandom_{std::random_device{}()};  // the announce thread's
    std::mutex heardMutex_;
    std::map<std::string, Heard> heard_;               // address -> heartbeat of a host of ours
    std::minstd_rand random_{std::random_device{}()};  // the refresh thread's
    std::mutex checksMutex_;
    std::set<std::string> movesChecking_;                // identity keys
    std::map<std::string, std::uint32_t> stillThere_;    // identity key -> tick it last answered at its address
    std::map<std::string, std::uint32_t> cloneChecked_;  // address -> tick of its check
    std::set<std::string> clonesSaid_;
    std::vector<std::string> notices_;
    std::mutex adapterMutex_;
    std::vector<AdapterEntry> adapters_;
    std::mutex soonMutex_;
    std::deque<std::string> soon_;
    std::map<std::string, std::uint32_t> soonProbed_;  // address -> tick of its last probe
    std::atomic<int> sweepPasses_{0};
    std::mutex probesMutex_;
    std::list<ProbeThread> probes_;
    std::thread refreshThread_;
    std::thread sweepThread_;
    Event refreshEnded_;
    Event sweepEnded_;
    Event wake_;
    std::atomic<bool> started_{false};
    StopSignal stop_;
};

}  // namespace velumo
