#include "discovery/discovery_manager.h"

#include "app/settings_store.h"
#include "app/ini_file.h"
#include "app/pipe_server.h"
#include "discovery/neighbours.h"
#include "hosts/host_list_file.h"
#include "hosts/host_table.h"
#include "platform/debug_output.h"
#include "platform/tick.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace velumo {
namespace {

constexpr int kMaxFirstProbes = 254;
constexpr std::uint32_t kOnlineRecheckMs = 25000;
constexpr std::uint32_t kOfflineRecheckMs = 45000;
constexpr int kPassWaitMs = 100;
// With nothing to start, the passes look again this often.
constexpr int kIdlePassWaitMs = 250;
// The probes of a host heard announcing are spread over this long.
constexpr std::uint32_t kAnnounceSpreadMs = 800;
// A host of ours that has not announced for this long (three and a half
// heartbeats) gets the alive probe; only its failure takes the host offline.
constexpr std::uint32_t kHeartbeatMissMs = 3 * kAnnouncePeriodMs + kAnnouncePeriodMs / 2;
// Peers that do not announce (Windows peers) are confirmed in rounds: each
// once a round, the probes spread over the round, at most one per gap. A
// round of n such peers on a network with m instances of ours takes
// max(30 s, n * 6 s, m * 0.48 s): each instance makes at most 10 such
// connections a minute, and a Windows peer gets about two a second from
// all of us together, however large the office.
constexpr std::uint32_t kOnlineRoundMs = 30000;
constexpr std::uint32_t kOnlineProbeGapMs = 6000;
constexpr std::uint32_t kRoundPerInstanceMs = 480;
constexpr std::size_t kHeardMax = 4096;
constexpr int kNoContextWaitMs = 20;
// The second sweep pass begins within 15 to 30 s of the first one's end.
constexpr int kSecondSweepMs = 15000;
constexpr int kSweepDrainWaitMs = 1450;
// Between two connects of the sweep: at most 100 a second.
constexpr int kSweepGapMs = 10;
// Addresses asked for soon: how many may wait, and how often one is probed.
constexpr std::size_t kSoonQueueMax = 256;
constexpr std::uint32_t kSoonRepeatMs = 5000;
// A neighbour the kernel keeps knowing is probed again only after this.
constexpr std::uint32_t kNeighbourRepeatMs = 60000;
// How long an address asked for soon may wait while the sweep rests.
constexpr int kSoonSliceMs = 250;
// While the sweep pauses, the neighbour table is read this often at first;
// each read that finds nobody new doubles the wait, up to the longest (an
// office's table of hundreds costs the kernel to dump).
constexpr int kNeighbourReadMs = 2000;
constexpr int kNeighbourReadLongestMs = 16000;
// Without a sweep the adapter list is still kept current.
constexpr int kNoScanRecheckMs = 30000;
constexpr std::size_t kSoonProbedMax = 4096;
constexpr int kTableWaitMs = 400;
constexpr std::size_t kAddressListMax = 63;
// The farewell must end within the refresh thread's share of the stop.
constexpr int kFarewellWaitMs = 1500;
constexpr int kSweepStopMs = 1000;
constexpr int kRefreshStopMs = 3000;
constexpr int kNoticeDrainMs = 200;
// A host whose old address just answered as it: further claims from the
// same claimant are refused without asking again for this long.
constexpr std::uint32_t kStillThereMs = 10000;
constexpr std::size_t kMoveChecksMax = 16;
// An address that announced our identity but did not answer with it is
// asked again only after this.
constexpr std::uint32_t kCloneRecheckMs = 60000;
constexpr std::size_t kNoticesMax = 16;
// The host list file is written at most this often while hosts change.
constexpr std::uint32_t kSaveGapMs = 1000;
// The probe threads of a surge leave their malloc arenas holding freed
// memory; it goes back to the system this often.
constexpr std::uint32_t kTrimGapMs = 60000;
constexpr const char* kCloneHint =
    "give this machine an identity of its own: identity=<a name no other machine uses> in section "
    "[discovery] of config.ini, then start again";

// Waits for a thread that signals `ended` when it leaves. Threads cannot be
// cut off here: every wait they make is bounded and obeys the stop, so
// a late one is still joined, and said so.
void joinWithin(std::thread& t, Event& ended, int ms, const char* name) {
    if (!t.joinable())
        return;
    if (!ended.wait(ms))
        debugOutput(std::string(name) + " thread did not end in time");
    t.join();
}

}  // namespace

DiscoverySettings DiscoverySettings::read(const SettingsStore& options) {
    DiscoverySettings s;
    s.scan = options.readInt("discovery", "scan", 1) != 0;
    s.announce = options.readInt("discovery", "announce", 1) != 0;
    const IniFile ini = IniFile::load(options.settingsPath()).value_or(IniFile{});
    s.interfaces = AdapterFilter::fromSetting(ini.get("discovery", "interfaces").value_or(""));
    const int maxPrefix = options.readInt("discovery", "sweepmax", kDefaultSweepMaxPrefix);
    s.sweepMaxPrefix = maxPrefix >= 1 && maxPrefix <= 32 ? maxPrefix : kDefaultSweepMaxPrefix;
    s.identity = ini.get("discovery", "identity").value_or("");
    return s;
}

void DiscoveryManager::Pool::make(ConnectionEngine& engine, int n) {
    for (int i = 0; i < n; ++i) {
        contexts.push_back(std::make_unique<ConnectionContext>(engine));
        states.push_back(std::make_unique<ProbeState>());
        contexts.back()->user = states.back().get();
    }
}

bool DiscoveryManager::Pool::allIdle() const {
    return std::all_of(contexts.begin(), contexts.end(), [](const auto& c) { return c->isIdle(false); });
}

void DiscoveryManager::Pool::closeSockets() {
    for (auto& c : contexts)
        c->closeSocket();
}

DiscoveryManager::DiscoveryManager(SettingsStore& options, HostTable& table, std::string pipeFolder,
                                   ConnectionEngine* engine)
    : options_(options),
      table_(table),
      engine_(engine ? *engine : ConnectionEngine::instance()),
      pipeFolder_(std::move(pipeFolder)) {}

DiscoveryManager::~DiscoveryManager() {
    stop();
    // Contexts go only after the engine stopped (stop did that) or while idle.
}

bool DiscoveryManager::start() {
    if (started_.load() || stopping())
        return false;
    wake_.reset();

    const std::string dataFolder = options_.dataFolder();
    createFolderWithParents(dataFolder);
    settings_ = DiscoverySettings::read(options_);

    HostListSettings hostSettings;
    hostSettings.dataFolder = dataFolder;
    hostSettings.editionNumber = static_cast<std::uint8_t>(options_.edition());
    hostSettings.executableFolder = options_.exeFolder();
    hostSettings.identity = settings_.identity;
    auto list = std::make_unique<HostListFile>(table_, hostSettings);
    if (!list->load())
        return false;
    list->gatherSaves(true);
    ownGuid_ = list->ownItem().cGuid;
    hostList_ = std::move(list);
    pipeQueue_ = std::make_unique<NoticeQueue>(pipeFolder_, options_.pipeName());
    presence_ = PresenceContext{&table_, &options_.isAnswer, &options_.port, pipeFolder_, options_.pipeName(),
                                pipeQueue_.get()};

    engine_.init([](ConnectionContext& c, int code, EngineWorker* w) { onProbeEvent(c, code, w); }, 1);
    engine_.startWorkers();
    sweep_.make(engine_, kSweepPool);
    refresh_.make(engine_, kRefreshPool);
    announced_.make(engine_, kAnnouncePool);

    intake_ = std::make_unique<PipeServer>(
        pipeFolder_, options_.pipeName(),
        userRecordSession([this](std::span<const uint8_t> record, uint8_t) { onIntake(record); }));
    // The menu text is left empty by this program; a sibling application
    // only learns that the pipe answers.
    menu_ = std::make_unique<PipeServer>(pipeFolder_, kMenuPipeName,
                                         menuSession([] { return MenuContent{}; }));
    intake_->start();
    startAnnounce();
    refreshThread_ = std::thread([this] {
        refreshThread();
        refreshEnded_.set();
    });
    menu_->start();
    started_ = true;
    return true;
}

void DiscoveryManager::onIntake(std::span<const std::uint8_t> message) {
    std::string heldFrom;
    const auto result =
        hostList_->handleChangeMessage(message, options_.isAnswer.load(), HostListFile::Moves::kHeld, &heldFrom);
    hostList_->saveIfDue(kSaveGapMs);
    if (!heldFrom.empty()) {
        checkMove(std::vector<std::uint8_t>(message.begin(), message.end()), heldFrom);
        return;
    }
    if (!result || *result < 0)
        return;
    // A changed record of this very host (the options page or a sibling
    // renamed it): the own item takes the name, and its counter moves on so
    // that the peers fetch the record again.
    HostItemImage image{};
    std::memcpy(image.data(), message.data(), std::min(message.size(), kHostRecordSize));
    const HostItem record = decodeItem(image);
    bool renamed = false;
    hostList_->updateOwnItem([&](HostItem& own) {
        if (own.cGuid.empty() || record.cGuid != own.cGuid || record.cHostName == own.cHostName)
            return;
        own.cHostName = record.cHostName;
        ++own.bChangeCount;
        renamed = true;
    });
    if (renamed) {
        // The file keeps the name too (its "MacName"): the merge above wrote
        // it before the own item had changed.
        hostList_->save();
        wake_.pulse();
    }
}

void DiscoveryManager::startAnnounce() {
    if (!settings_.announce)
        return;
    AnnounceHooks hooks;
    hooks.ownGuid = [this] { return hostList_->ownItem().cGuid; };
    hooks.ownCounter = [this] { return ownCounter(); };
    hooks.adapters = [this] { return adapterEntries(machineInterfaces(), settings_.interfaces); };
    hooks.heard = [this](const std::string& source, const AnnounceDatagram& d) { onAnnounce(source, d); };
    announce_ = std::make_unique<AnnounceChannel>(presence_.servicePort(), std::move(hooks));
    if (!announce_->start())
        announce_.reset();
}

void DiscoveryManager::onAnnounce(const std::string& source, const AnnounceDatagram& d) {
    if (stopping())
        return;
    // A datagram only points at an address; the presence exchange decides.
    // Each one taken costs one connection at most, and the limiter bounds
    // how many are taken.
    const std::uint32_t now = tickCount();
    const std::uint32_t from = inet_addr(source.c_str());
    if (d.guid == ownGuid_) {
        if (announceLimit_.allow(from, now, d.kind))
            checkCloneAt(source);
        return;
    }
    // Most datagrams are heartbeats of hosts we know: look, copy only when
    // a probe may follow.
    bool knownOnline = false;
    bool sameHost = false;
    {
        auto guard = table_.lock();
        if (const HostItem* item = table_.findInAddressIndex(source)) {
            knownOnline = item->bOnlineFlag != 0;
            sameHost = item->cGuid == d.guid;
        }
    }
    {
        // The heartbeat of a host of ours. A goodbye ends it.
        std::lock_guard lock(heardMutex_);
        if (d.kind == AnnounceKind::Goodbye) {
            heard_.erase(source);
        } else {
            if (heard_.size() >= kHeardMax)
                std::erase_if(heard_, [&](const auto& h) { return now - h.second.at >= kHeartbeatMissMs; });
            if (heard_.size() < kHeardMax)
                heard_[source] = {d.guid, now};
        }
    }
    if (d.kind == AnnounceKind::Goodbye) {
        if (knownOnline && announceLimit_.allow(from, now, d.kind))
            startBlockingProbe(source, ProbeMode::kAliveCheck);
        return;
    }
    // An online host we know: a sighting, which costs nothing and is not
    // limited; the heartbeat check asks it when its announces stop.
    if (knownOnline && sameHost)
        return;
    if (!announceLimit_.allow(from, now, d.kind))
        return;
    // A host that starts is heard by the whole room at once: the probes
    // are spread over a little while, or their connects would overflow its
    // listener's queue and wait out the retransmissions of their SYNs.
    std::lock_guard lock(announcedMutex_);
    if (announcedDue_.size() < static_cast<std::size_t>(kAnnouncePool)) {
        // The tick wraps at 32 bits: the sum must too.
        const auto delay = static_cast<std::uint32_t>(announceRandom_() % kAnnounceSpreadMs);
        announcedDue_.push_back({now + delay, source, d.guid});
    }
}

bool DiscoveryManager::probeAnnouncedDue() {
    const std::uint32_t now = tickCount();
    std::vector<AnnouncedHost> due;
    {
        std::lock_guard lock(announcedMutex_);
        for (auto it = announcedDue_.begin(); it != announcedDue_.end();) {
            if (static_cast<std::int32_t>(now - it->due) >= 0) {
                due.push_back(std::move(*it));
                it = announcedDue_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const AnnouncedHost& a : due)
        probeAnnounced(a.address, table_.copyByAddress(a.address), a.guid);
    std::lock_guard lock(announcedMutex_);
    return !announcedDue_.empty();
}

void DiscoveryManager::probeAnnounced(const std::string& source, const std::optional<HostItem>& stored,
                                      const std::string& guid) {
    for (std::size_t i = 0; i < announced_.contexts.size(); ++i) {
        ConnectionContext& c = *announced_.contexts[i];
        if (!c.isIdle(true))
            continue;
        // The counter sync in any case: a host back again is in sync or
        // sends its record, a new one (or another machine at a known
        // address) sends its record, all in one connection.
        HostRecord peer;
        if (stored && stored->cGuid == guid)
            peer = *stored;
        peer.cHostIp = source;
        peer.bOnlineFlag = 0;
        ProbeState& s = *announced_.states[i];
        s.prepare(this, peer, source, ownRecord(), ownCounter());
        s.mayFallBack = false;
        startAsyncProbe(c);
        return;
    }
    debugTrace("announce: %s not probed: every announce probe is busy", source.c_str());
}

void DiscoveryManager::checkMove(std::vector<std::uint8_t> message, const std::string& oldAddress) {
    HostItemImage image{};
    std::memcpy(image.data(), message.data(), std::min(message.size(), kHostRecordSize));
    const HostItem claim = decodeItem(image);
    const std::string key = identityKey(claim);
    const std::string claimed = claim.cHostIp;
    // Refusals are remembered per claimant: one that keeps claiming costs
    // one check in a while, and a real move elsewhere is checked at once.
    const std::string claimKey = key + " from " + claimed;
    {
        std::lock_guard lock(checksMutex_);
        const auto there = stillThere_.find(claimKey);
        if (there != stillThere_.end() && tickCount() - there->second < kStillThereMs) {
            debugOutput("host move refused: " + key + " still answers at " + oldAddress + " (claimed from " +
                        claimed + ")");
            return;
        }
        if (movesChecking_.count(key) || movesChecking_.size() >= kMoveChecksMax)
            return;
        movesChecking_.insert(key);
    }
    const bool started = runProbeThread([this, message = std::move(message), key, claimKey, claimed, oldAddress] {
        HostRecord answered;
        const int result = askInfo(presence_, oldAddress, answered, &stop_, kBlockingConnectSeconds);
        const bool stillThere = result == info_result::kDone && identityKey(answered) == key;
        if (stillThere) {
            debugOutput("host move refused: " + key + " still answers at " + oldAddress + " (claimed from " +
                        claimed + ")");
            publish(answered, kOptionsPublishAttempts);
        } else if (!stopping()) {
            hostList_->handleChangeMessage(message, options_.isAnswer.load(), HostListFile::Moves::kChecked);
        }
        std::lock_guard lock(checksMutex_);
        movesChecking_.erase(key);
        if (stillThere)
            stillThere_[claimKey] = tickCount();
        else
            stillThere_.erase(claimKey);
        if (stillThere_.size() > kSoonProbedMax)
            stillThere_.clear();
    });
    if (!started) {
        std::lock_guard lock(checksMutex_);
        movesChecking_.erase(key);
    }
}

void DiscoveryManager::checkCloneAt(const std::string& address) {
    {
        std::lock_guard lock(checksMutex_);
        if (clonesSaid_.count(address))
            return;
        const std::uint32_t now = tickCount();
        const auto checked = cloneChecked_.find(address);
        if (checked != cloneChecked_.end() && now - checked->second < kCloneRecheckMs)
            return;
        if (cloneChecked_.size() >= kSoonProbedMax)
            cloneChecked_.clear();
        cloneChecked_[address] = now;
    }
    runProbeThread([this, address] {
        HostRecord answered;
        if (askInfo(presence_, address, answered, &stop_, kBlockingConnectSeconds) == info_result::kDone &&
            presence_.isOwn(answered))
            sayClone(address);
    });
}

void DiscoveryManager::ownIdentityAt(const std::string& address) {
    // The exchange that brought the record is the proof: a host answered there.
    if (!isOwnAddress(ownRecord().cAddrList, address))
        sayClone(address);
}

void DiscoveryManager::sayClone(const std::string& address) {
    std::lock_guard lock(checksMutex_);
    if (stopping() || !clonesSaid_.insert(address).second)
        return;
    const std::string text = "another machine at " + address + " has this machine's identity";
    // Not only for debugging: the two machines never meet until one changes.
    std::fprintf(stderr, "%s; %s\n", text.c_str(), kCloneHint);
    if (notices_.size() < kNoticesMax)
        notices_.push_back(text + "\n" + kCloneHint);
}

std::vector<std::string> DiscoveryManager::takeNotices() {
    std::lock_guard lock(checksMutex_);
    return std::exchange(notices_, {});
}

bool DiscoveryManager::renameOwnHost(const std::string& name) {
    if (!hostList_)
        return false;
    hostList_->updateOwnItem([&](HostItem& own) {
        if (own.cHostName != name) {
            own.cHostName = name;
            ++own.bChangeCount;
        }
    });
    const bool sent = publishNow(hostList_->ownItem(), kOptionsPublishAttempts);
    wake_.pulse();
    return sent;
}

std::uint8_t DiscoveryManager::ownCounter() const {
    return hostList_ ? hostList_->ownItem().bChangeCount : 0;
}

HostRecord DiscoveryManager::ownRecord() const {
    return hostList_ ? static_cast<HostRecord>(hostList_->ownItem()) : HostRecord{};
}

bool DiscoveryManager::publish(const HostRecord& record, int attempts) {
    if (hostList_) {
        const auto stored = hostList_->findAndCompare(record);
        if (stored && stored->cMultiAddr == record.cAddrList)
            return true;
    }
    return (pipeQueue_ && pipeQueue_->push(record)) || publishNow(record, attempts);
}

bool DiscoveryManager::publishNow(const HostRecord& record, int attempts) {
    const HostRecordImage image = encodeRecord(record);
    const PublishRetry retry = record.bOnlineFlag ? recordPublishRetry(attempts) : kOfflineNoticeRetry;
    const PublishResult r = publishUserRecord(pipeFolder_, options_.pipeName(), image, kUserRecordTrailer, retry, &stop_);
    if (!r.sent)
        debugTrace("publish: %s %s not taken by the pipe after %d tries (%d)", record.cHostIp.c_str(),
                   record.bOnlineFlag ? "online" : "offline", r.attempts, r.lastError);
    return r.sent;
}

void DiscoveryManager::startBlockingProbe(const std::string& address, ProbeMode mode) {
    runProbeThread([this, address, mode] { runBlockingProbe(*this, address, mode); });
}

bool DiscoveryManager::runProbeThread(std::function<void()> work) {
    std::lock_guard lock(probesMutex_);
    if (stopping())
        return false;
    // Reap what has ended.
    for (auto it = probes_.begin(); it != probes_.end();) {
        if (it->done.load()) {
            it->thread.join();
            it = probes_.erase(it);
        } else {
            ++it;
        }
    }
    ProbeThread& p = probes_.emplace_back();
    try {
        p.thread = std::thread([work = std::move(work), &p] {
            try {
                work();
            } catch (const std::exception& e) {
                // Escaping, it would end the process from this thread.
                debugOutput(std::string("probe failed: ") + e.what());
            }
            p.done = true;
        });
    } catch (const std::system_error&) {
        probes_.pop_back();
        return false;
    }
    return true;
}

void DiscoveryManager::joinProbeThreads() {
    std::list<ProbeThread> probes;
    {
        std::lock_guard lock(probesMutex_);
        probes.splice(probes.end(), probes_);
    }
    for (ProbeThread& p : probes)
        if (p.thread.joinable())
            p.thread.join();
}

void DiscoveryManager::refreshThread() {
    initialProbe();
    if (stopping())
        return;
    if (options_.edition() != 2) {
        try {
            sweepThread_ = std::thread([this] {
                sweepThread();
                sweepEnded_.set();
            });
        } catch (const std::system_error&) {
            // No thread to be had (the connections may hold them all): the
            // run goes on without the sweep, the refresh passes keep the
            // known hosts current. Escaping, it would end the process.
            debugOutput("sweep thread not started: no thread to be had");
        }
    }
    while (!stopping() && table_.total() < 1)
        pause(kTableWaitMs);
    refreshPasses();
    // The sweep thread is this thread's own: it ends first, then the
    // farewell goes out.
    joinWithin(sweepThread_, sweepEnded_, kSweepStopMs, "sweep");
    refresh_.closeSockets();
    farewell();
}

void DiscoveryManager::initialProbe() {
    std::vector<std::string> stored;
    table_.cursorReset(CursorMode::NotOnline);
    while (auto item = table_.cursorNextCopy(CursorMode::NotOnline, HostTable::OwnHost::kSkipped))
        if (!item->cHostIp.empty())
            stored.push_back(item->cHostIp);
    for (const std::string& address : stored) {
        if (stopping())
            break;
        while (!stopping()) {
            std::size_t running;
            {
                std::lock_guard lock(probesMutex_);
                running = static_cast<std::size_t>(std::count_if(
                    probes_.begin(), probes_.end(), [](const ProbeThread& p) { return !p.done.load(); }));
            }
            if (running < kMaxFirstProbes)
                break;
            pause(500);
        }
        startBlockingProbe(address, ProbeMode::kFirst);
    }
    // The rest of the first probes, before any sweep starts.
    for (;;) {
        bool anyRunning = false;
        {
            std::lock_guard lock(probesMutex_);
            for (const ProbeThread& p : probes_)
                anyRunning = anyRunning || !p.done.load();
        }
        if (!anyRunning || stopping())
            break;
        hostList_->saveIfDue(kSaveGapMs);
        pause(100);
    }
}

bool DiscoveryManager::heardLately(const std::string& address, const std::string& guid, std::uint32_t now) {
    std::lock_guard lock(heardMutex_);
    const auto it = heard_.find(address);
    return it != heard_.end() && it->second.guid == guid && now - it->second.at < kHeartbeatMissMs;
}

void DiscoveryManager::checkHeartbeats(std::uint32_t now) {
    std::vector<std::pair<std::string, std::string>> missed;  // address, guid
    {
        std::lock_guard lock(heardMutex_);
        for (auto& [address, heard] : heard_)
            if (now - heard.at >= kHeartbeatMissMs) {
                missed.emplace_back(address, heard.guid);
                heard.at = now;  // the next check after another window
            }
    }
    for (const auto& [address, guid] : missed) {
        const auto stored = table_.copyByAddress(address);
        if (!stored || !stored->bOnlineFlag || stored->cGuid != guid) {
            std::lock_guard lock(heardMutex_);
            heard_.erase(address);
            continue;
        }
        startBlockingProbe(address, ProbeMode::kAliveCheck);
    }
}

std::deque<std::string> DiscoveryManager::onlineRound(bool everyOne, std::size_t* announcing) {
    std::vector<std::string> keys;
    const std::uint32_t now = tickCount();
    std::size_t ours = 0;
    table_.cursorReset(CursorMode::Online);
    while (auto item = table_.cursorNextCopy(CursorMode::Online, HostTable::OwnHost::kSkipped)) {
        if (item->cHostIp.empty())
            continue;
        const bool heard = heardLately(item->cHostIp, item->cGuid, now);
        ours += heard;
        if (everyOne || !heard)
            keys.push_back(identityKey(*item));
    }
    if (announcing)
        *announcing = ours;
    // Each instance begins its round somewhere else: a host that vanished
    // is noticed by some at once rather than by all at the same late time.
    if (!keys.empty())
        std::rotate(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(random_() % keys.size()), keys.end());
    return {keys.begin(), keys.end()};
}

void DiscoveryManager::refreshPasses() {
    std::uint8_t seenCounter = ownCounter();
    table_.cursorReset(CursorMode::NotOnline);
    std::deque<std::string> round;
    bool urgent = false;  // after a change of the own record: everyone, at once
    std::uint32_t roundDue = tickCount();
    std::uint32_t gap = 0;
    std::uint32_t lastOnlineProbe = roundDue - kOnlineProbeGapMs;
    std::uint32_t trimmed = roundDue;
    while (!stopping()) {
        const std::uint32_t now = tickCount();
        if (now - trimmed >= kTrimGapMs) {
            trimmed = now;
            ::malloc_trim(0);
        }
        checkHeartbeats(now);
        const bool announcedWaiting = probeAnnouncedDue();
        hostList_->saveIfDue(kSaveGapMs);
        if (ownCounter() != seenCounter) {
            seenCounter = ownCounter();
            round = onlineRound(true, nullptr);
            urgent = true;
        } else if (round.empty() && static_cast<std::int32_t>(now - roundDue) >= 0) {
            std::size_t ours = 0;
            round = onlineRound(false, &ours);
            urgent = false;
            const std::uint32_t roundMs =
                std::max({kOnlineRoundMs, static_cast<std::uint32_t>(round.size()) * kOnlineProbeGapMs,
                          static_cast<std::uint32_t>(ours) * kRoundPerInstanceMs});
            roundDue = now + roundMs;
            gap = roundMs / static_cast<std::uint32_t>(std::max<std::size_t>(1, round.size()));
            // The first probe at a random point of the first gap: instances
            // that started together would otherwise all call a peer that
            // does not announce in the same second, round after round.
            if (!round.empty())
                lastOnlineProbe = now - gap + static_cast<std::uint32_t>(random_() % gap);
        }
        bool started = false;
        bool offlineRanOut = false;
        for (std::size_t i = 0; i < refresh_.contexts.size() && !stopping(); ++i) {
            ConnectionContext& c = *refresh_.contexts[i];
            if (!c.isIdle(true))
                continue;
            std::optional<HostItem> chosen;
            if (i < 2) {
                // Online hosts: the round, one per gap unless urgent; one
                // that was seen lately (it talked to us) is skipped.
                while (!chosen && !round.empty() && (urgent || tickCount() - lastOnlineProbe >= gap)) {
                    const std::string key = std::move(round.front());
                    round.pop_front();
                    auto guard = table_.lock();
                    HostItem* item = table_.findByKey(key);
                    const std::uint32_t t = tickCount();
                    if (!item || !item->bOnlineFlag || item->dwHostId == kOwnHostId ||
                        (!urgent && t - item->dwLastSeen.load() < kOnlineRecheckMs))
                        continue;
                    item->dwLastSeen.store(t);
                    chosen = table_.copyOf(item);
                    lastOnlineProbe = t;
                }
            } else if (!offlineRanOut) {
                for (;;) {
                    HostItem* item = table_.cursorNext(CursorMode::NotOnline, HostTable::OwnHost::kSkipped);
                    if (!item) {
                        offlineRanOut = true;
                        break;
                    }
                    const std::uint32_t t = tickCount();
                    if (t - item->dwLastSeen.load() > kOfflineRecheckMs) {
                        item->dwLastSeen.store(t);
                        chosen = table_.copyOf(item);
                        break;
                    }
                }
            }
            if (!chosen || chosen->cHostIp.empty())
                continue;
            ProbeState& s = *refresh_.states[i];
            s.prepare(this, *chosen, chosen->cHostIp, ownRecord(), ownCounter());
            startAsyncProbe(c);
            started = true;
        }
        if (offlineRanOut)
            table_.cursorReset(CursorMode::NotOnline);
        if (round.empty())
            urgent = false;
        const bool woken =
            restUntilChange(started || urgent || announcedWaiting ? kPassWaitMs : kIdlePassWaitMs, seenCounter);
        if (woken && stopping())
            break;
    }
}

bool DiscoveryManager::restUntilChange(int ms, std::uint8_t seenCounter) {
    // In slices: a change that comes just before the wait begins would
    // otherwise miss its wake-up and wait out the whole rest.
    constexpr int kSliceMs = 500;
    for (int waited = 0; waited < ms; waited += kSliceMs) {
        if (pause(std::min(kSliceMs, ms - waited)) || ownCounter() != seenCounter)
            return true;
    }
    return false;
}

void DiscoveryManager::farewell() {
    std::vector<HostItem> online;
    table_.cursorReset(CursorMode::Online);
    while (auto item = table_.cursorNextCopy(CursorMode::Online, HostTable::OwnHost::kSkipped))
        if (!item->cHostIp.empty())
            online.push_back(*item);
    if (online.empty())
        return;
    farewell_.make(engine_, static_cast<int>(online.size()));
    const HostRecord own = ownRecord();
    const auto counter = static_cast<std::uint8_t>(own.bChangeCount + 1);
    for (std::size_t i = 0; i < online.size(); ++i) {
        const HostItem& h = online[i];
        const bool notice = takesOfflineNotice(h);
        farewell_.states[i]->prepare(this, h, h.cHostIp, own, counter,
                                     notice ? ProbeState::kOfflineStep : 0);
        // A peer of an old version gets a counter sync instead, which carries
        // the own record that stop has marked offline.
        if (!notice)
            farewell_.states[i]->peer.bOnlineFlag = 0;
        startAsyncProbe(*farewell_.contexts[i]);
    }
    const std::uint32_t start = tickCount();
    while (!farewell_.allIdle() && tickCount() - start < static_cast<std::uint32_t>(kFarewellWaitMs))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void DiscoveryManager::sweepThread() {
    std::minstd_rand random(std::random_device{}());
    while (!stopping()) {
        const std::uint32_t began = tickCount();
        sweepOnce();
        if (stopping())
            break;
        debugOutput("sweep pass " + std::to_string(++sweepPasses_) + " done");
        int pauseMs = kNoScanRecheckMs;
        if (settings_.scan) {
            const int othersOnline = std::max(0, table_.online() - 1);
            const int elapsed = static_cast<int>((tickCount() - began) / 1000);
            pauseMs = sweepPauseSeconds(othersOnline, elapsed) * 1000;
            // The first pass meets the hosts that run already, while many
            // may be starting too (a building powering up): a second pass
            // soon after finds the pairs a surge lost, whatever the count.
            if (sweepPasses_.load() == 1)
                pauseMs = std::min(pauseMs, kSecondSweepMs + static_cast<int>(random() % kSecondSweepMs));
        }
        restServingSoon(pauseMs);
    }
    sweep_.closeSockets();
}

std::vector<AddressRange> DiscoveryManager::refreshAdapters(std::string& ownList) {
    std::lock_guard lock(adapterMutex_);
    adapters_ = adapterEntries(machineInterfaces(), settings_.interfaces);
    ownList = ownAddressList(adapters_);
    if (ownList.size() > kAddressListMax)
        ownList.resize(kAddressListMax);
    hostList_->updateOwnItem([&](HostItem& own) {
        if (own.cAddrList != ownList) {
            own.cAddrList = ownList;
            ++own.bChangeCount;
        }
    });
    return sweepRanges(adapters_, settings_.sweepMaxPrefix);
}

void DiscoveryManager::sweepOnce() {
    std::string ownList;
    const std::vector<AddressRange> ranges = refreshAdapters(ownList);
    if (!settings_.scan) {
        serveSoon();
        return;
    }
    queueNeighbours();
    // An address whose host went offline is asked again: it may have been
    // lost in a surge rather than gone.
    const auto known = [this](const std::string& a) { return onlineAt(a); };
    SweepPlan plan(ranges, ownList);
    while (serveSoon()) {
        const auto address = plan.next(known);
        if (!address || !sweepAddress(*address))
            break;
        pause(kSweepGapMs);
    }
    while (!stopping() && !sweep_.allIdle()) {
        sweepRest(kSweepDrainWaitMs);
        serveSoon();
    }
}

std::size_t DiscoveryManager::queueNeighbours() {
    std::vector<std::string> found;
    {
        std::lock_guard lock(adapterMutex_);
        for (const Neighbour& n : liveNeighbours()) {
            const bool swept = std::any_of(adapters_.begin(), adapters_.end(), [&](const AdapterEntry& a) {
                return a.interfaceName == n.interfaceName;
            });
            if (swept && inOwnSubnet(adapters_, n.address))
                found.push_back(addressText(n.address));
        }
    }
    const std::uint32_t now = tickCount();
    std::size_t queued = 0;
    std::lock_guard lock(soonMutex_);
    for (const std::string& address : found) {
        const auto probed = soonProbed_.find(address);
        if (probed != soonProbed_.end() && now - probed->second < kNeighbourRepeatMs)
            continue;
        if (soon_.size() >= kSoonQueueMax)
            break;
        if (table_.findInAddressIndex(address) || std::find(soon_.begin(), soon_.end(), address) != soon_.end())
            continue;
        soon_.push_back(address);
        ++queued;
    }
    return queued;
}

void DiscoveryManager::probeSoon(const std::string& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return;
    std::lock_guard lock(soonMutex_);
    if (stopping() || soon_.size() >= kSoonQueueMax || std::find(soon_.begin(), soon_.end(), address) != soon_.end())
        return;
    soon_.push_back(address);
}

bool DiscoveryManager::serveSoon() {
    for (;;) {
        if (stopping())
            return false;
        std::string address;
        {
            std::lock_guard lock(soonMutex_);
            if (soon_.empty())
                return true;
            address = std::move(soon_.front());
            soon_.pop_front();
            const std::uint32_t now = tickCount();
            const auto probed = soonProbed_.find(address);
            if (probed != soonProbed_.end() && now - probed->second < kSoonRepeatMs)
                continue;
            if (soonProbed_.size() >= kSoonProbedMax)
                soonProbed_.clear();
            soonProbed_[address] = now;
        }
        if (isOwnAddress(ownRecord().cAddrList, address) || onlineAt(address))
            continue;
        if (!sweepAddress(address))
            return false;
    }
}

bool DiscoveryManager::onlineAt(const std::string& address) {
    auto guard = table_.lock();
    const HostItem* item = table_.findInAddressIndex(address);
    return item && item->bOnlineFlag;
}

bool DiscoveryManager::soonQueued() {
    std::lock_guard lock(soonMutex_);
    return !soon_.empty();
}

bool DiscoveryManager::sweepRest(int ms) {
    for (int waited = 0; waited < ms; waited += kSoonSliceMs) {
        if (stopping() || soonQueued())
            return false;
        if (pause(std::min(kSoonSliceMs, ms - waited)))
            return true;
    }
    return false;
}

void DiscoveryManager::restServingSoon(int ms) {
    const std::uint32_t began = tickCount();
    std::uint32_t neighboursRead = began;
    int neighbourGap = kNeighbourReadMs;
    for (;;) {
        if (!serveSoon())
            return;
        const std::uint32_t now = tickCount();
        const std::uint32_t waited = now - began;
        if (waited >= static_cast<std::uint32_t>(ms))
            return;
        if (settings_.scan && now - neighboursRead >= static_cast<std::uint32_t>(neighbourGap)) {
            neighboursRead = now;
            neighbourGap = queueNeighbours() ? kNeighbourReadMs : std::min(2 * neighbourGap, kNeighbourReadLongestMs);
            continue;
        }
        if (sweepRest(std::min<int>(neighbourGap, ms - static_cast<int>(waited))))
            return;  // woken: the pause ends early
    }
}

bool DiscoveryManager::sweepAddress(const std::string& address) {
    while (!stopping()) {
        for (std::size_t i = 0; i < sweep_.contexts.size(); ++i) {
            ConnectionContext& c = *sweep_.contexts[i];
            if (!c.isIdle(true))
                continue;
            HostRecord peer;
            peer.cHostIp = address;
            sweep_.states[i]->prepare(this, peer, address, ownRecord(), ownCounter());
            // A free context that cannot even start the connect met an
            // address that fails at once (a broadcast address, no route, a
            // local firewall): it is swept, as unreachable. Waiting for it
            // would hold the sweep on that address for good.
            startAsyncProbe(c);
            return true;
        }
        // Contexts come free as their connects end; the next one is taken
        // as soon as it is.
        pause(kNoContextWaitMs);
    }
    return false;
}

bool DiscoveryManager::stop() {
    if (!started_.load() || !stop_.stop())
        return false;
    if (hostList_)
        hostList_->updateOwnItem([](HostItem& own) { own.bOnlineFlag = 0; });
    wake_.set();
    if (announce_)
        announce_->stop();
    // The pipe servers wake themselves; a session that is busy right now
    // finishes its one message first.
    if (menu_)
        menu_->stop(100);
    // What the queue still holds is about others; the pipe takes it while
    // it runs.
    if (pipeQueue_)
        pipeQueue_->stop(kNoticeDrainMs);
    if (intake_)
        intake_->stop(100);
    joinWithin(refreshThread_, refreshEnded_, kRefreshStopMs, "refresh");
    joinProbeThreads();
    if (hostList_)
        hostList_->saveIfDue(0);
    engine_.stop();
    return true;
}

}  // namespace velumo
