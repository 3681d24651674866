#include "server/session.h"

#include "app/CFtsOption.h"
#include "discovery/presence_client.h"
#include "discovery/presence_messages.h"
#include "hosts/CXmlHostList.h"
#include "hosts/host_table.h"
#include "server/NetworkServer.h"
#include "transfer/FileMsgClient.h"
#include "transfer/TaskTable.h"
#include "transfer/TransferTask.h"

namespace velumo {

Session::Session() : Session(Parts{}) {}

Session::Session(CFtsOption& options) : Session([&] {
                                            Parts parts;
                                            parts.options = &options;
                                            return parts;
                                        }()) {}

Session::Session(Parts parts)
    : options_(parts.options),
      hosts_(parts.hosts ? *parts.hosts : hostTable()),
      tasks_(parts.tasks ? *parts.tasks : taskTable()),
      startSend_(std::move(parts.startSend)),
      renameOwn_(std::move(parts.renameOwn)),
      processTables_(!parts.hosts && !parts.tasks && !parts.incoming),
      events_(tasks_, parts.incoming ? *parts.incoming : pendingRows(), hosts_, std::move(parts.clock)) {}

Session::~Session() {
    stop();
    // The clients abort what still runs and wait for their threads.
    std::lock_guard lock(sendsMutex_);
    sends_.clear();
}

CFtsOption& Session::options() {
    if (!options_)
        options_ = &ftsOption();
    return *options_;
}

bool Session::startNetwork(NetworkHooks hooks) {
    if (network_ || !processTables_)
        return false;
    network_ = std::make_unique<NetworkServer>(options());
    listenerPort_.store(options().port.load());
    NetworkServer::Hooks serverHooks;
    serverHooks.servicesReady = std::move(hooks.servicesReady);
    serverHooks.listening = [this, listening = std::move(hooks.listening)](std::uint16_t port) {
        listenerPort_.store(port);
        if (listening)
            listening(port);
    };
    serverHooks.messageBox = std::move(hooks.messageBox);
    serverHooks.notification = [this](int code, std::int32_t id, std::string_view a, std::string_view b) {
        notification(code, id, a, b);
    };
    networkThread_ = std::thread([this, serverHooks, ended = std::move(hooks.ended)] {
        NetworkOutcome outcome;
        outcome.ok = network_->run(serverHooks);
        outcome.listened = network_->listened();
        outcome.failureText = network_->failureText();
        {
            std::lock_guard lock(outcomeMutex_);
            outcome_ = outcome;
        }
        if (ended)
            ended(outcome);
    });
    return true;
}

bool Session::networkEnded() const {
    std::lock_guard lock(outcomeMutex_);
    return outcome_.has_value();
}

Session::NetworkOutcome Session::networkOutcome() const {
    std::lock_guard lock(outcomeMutex_);
    return outcome_.value_or(NetworkOutcome{});
}

void Session::stopListening() {
    if (network_)
        network_->stopListening();
    if (networkThread_.joinable())
        networkThread_.join();
}

void Session::stopDiscovery() {
    if (network_)
        network_->stopDiscovery();
}

void Session::stop() {
    stopListening();
    stopDiscovery();
}

void Session::notification(int code, std::int32_t taskId, std::string_view first, std::string_view second) {
    if (code == ServerFileMsg::kNewIncoming)
        events_.announce(taskId);
    else if (code == ServerFileMsg::kTextMessage)
        events_.textMessage(std::string(first), std::string(second));
}

std::vector<TransferId> Session::send(const Peer& peer, const std::vector<std::string>& paths) {
    const std::string name = peer.name.empty() ? peer.address : peer.name;
    const int port = peer.port ? peer.port : options().port.load();
    std::vector<TransferId> ids;
    for (const std::string& path : paths) {
        // Before its walk begins, so the row can show a share of the whole.
        const std::optional<FolderTotals> totals = countFolder(path);
        Outgoing out;
        bool started = false;
        if (startSend_) {
            out.task = startSend_(path, peer.address, name, port);
            started = out.task != nullptr;
            if (!started) {
                out.unstarted = std::make_unique<TransferTask>();
                out.task = out.unstarted.get();
            }
        } else {
            out.client = std::make_unique<FileMsgClient>(path, peer.address, name, port, options().longestTime.load());
            started = out.client->Start();
            out.task = &out.client->Task();
        }
        std::lock_guard lock(sendsMutex_);
        const TransferId id = events_.watchSend(*out.task, name, started, totals);
        sends_.emplace(id, std::move(out));
        ids.push_back(id);
    }
    return ids;
}

TransferView Session::sendOne(const Peer& peer, const std::string& path) {
    const TransferId id = send(peer, {path}).front();
    TransferView first = view(id).value_or(TransferView{});
    first.id = id;
    return first;
}

Session::Outgoing* Session::outgoing(TransferId id) {
    std::lock_guard lock(sendsMutex_);
    const auto it = sends_.find(id);
    return it == sends_.end() ? nullptr : &it->second;
}

void Session::cancel(TransferId id) {
    if (Outgoing* out = outgoing(id))
        out->task->runFlag.store(0);
}

void Session::abort(TransferId id) {
    if (Outgoing* out = outgoing(id); out && out->client)
        out->client->Abort();
}

bool Session::waitEnded(TransferId id, std::int64_t ms) {
    Outgoing* out = outgoing(id);
    if (!out)
        return true;
    if (out->client)
        return out->client->WaitEnded(ms);
    return out->unstarted || out->task->finished.load() != 0;
}

SessionSnapshot Session::poll(SessionEvents::Look look) {
    SessionSnapshot snapshot = events_.poll(look);
    if (DiscoveryManager* discovery = runningDiscovery())
        for (std::string& text : discovery->takeNotices()) {
            SessionEvent e(SessionEvent::Kind::kNotice);
            e.text = std::move(text);
            snapshot.events.push_back(std::move(e));
        }
    return snapshot;
}

DiscoveryManager* Session::runningDiscovery() {
    if (!network_)
        return nullptr;
    DiscoveryManager& discovery = network_->discovery();
    return discovery.started() && !discovery.stopping() && discovery.hostList() ? &discovery : nullptr;
}

bool Session::rename(const std::string& name) {
    const std::string fitted = fittedOwnName(name);
    if (renameOwn_)
        return renameOwn_(fitted);
    DiscoveryManager* discovery = runningDiscovery();
    return discovery && discovery->renameOwnHost(fitted);
}

SettingsOutcome Session::applySettings(const SettingsChange& change, SettingsKept kept) {
    // The name first: it is the one the peers see soonest.
    const bool renamed = change.ownName && rename(*change.ownName);
    const std::optional<int> listenerPort =
        networkRunning() && !networkEnded() ? std::optional<int>(listenerPort_.load()) : std::nullopt;
    SettingsOutcome outcome = applySettingsTo(options(), change, kept, listenerPort);
    outcome.renamed = renamed;
    return outcome;
}

std::optional<std::string> Session::ownName() {
    DiscoveryManager* discovery = runningDiscovery();
    if (!discovery)
        return std::nullopt;
    return discovery->hostList()->ownItem().cHostName;
}

std::optional<Session::OwnIdentity> Session::ownIdentity() const {
    const auto lock = hosts_.lock();
    const HostItem* own = hosts_.ownItem();
    if (!own)
        return std::nullopt;
    return OwnIdentity{own->cGuid, own->eGuid};
}

std::optional<HostView> Session::host(const std::string& key) const {
    const std::optional<HostItem> item = hosts_.copyByKey(key);
    if (!item || item->bRemoved)
        return std::nullopt;
    return hostViewOf(*item);
}

Session::ProbeAnswer Session::probe(const std::string& address) {
    PresenceContext context;
    context.table = &hosts_;
    context.isAnswer = &options().isAnswer;
    context.port = &options().port;
    context.pipeName = options().pipeName();
    ProbeAnswer answer;
    answer.fileService = serviceProbe(context, address);
    answer.presence = aliveProbe(context, address) == presence::kAlive;
    return answer;
}

}  // namespace velumo
