/*
 * Ties the network side, the outgoing sends and the host table together behind one Core.
 * startNetwork() runs the NetworkServer in a thread and leaves its outcome under outcomeMutex.
 * sendTo() starts the sends, keeps them in the sends map and lets events watch their reports,
 * which poll() turns into views. Entries stay in that map until the session is destroyed, so an id
 * still works for cancel(), abort() and waitEnded() after its end was told. Stopping takes the
 * listener first, then discovery.
 */
#include "server/session.h"

#include "app/settings_store.h"
#include "discovery/presence_client.h"
#include "discovery/presence_messages.h"
#include "hosts/host_list_file.h"
#include "hosts/host_table.h"
#include "server/network_server.h"
#include "server/session_internals.h"
#include "server/text_message.h"
#include "transfer/outgoing_send.h"
#include "transfer/transfer_record.h"

namespace velumo {

// Without a host table in the parts the process-wide one is used, and only then does processTable
// let startNetwork() run.
Session::Core::Core(SessionParts parts)
    : options(parts.options),
      hosts(parts.hosts ? *parts.hosts : hostTable()),
      startSend(std::move(parts.startSend)),
      renameOwn(std::move(parts.renameOwn)),
      processTable(!parts.hosts),
      events(hosts, std::move(parts.clock)) {}

Session::Session() : Session(SessionParts{}) {}

Session::Session(SettingsStore& options) : Session([&] {
                                               SessionParts parts;
                                               parts.options = &options;
                                               return parts;
                                           }()) {}

Session::Session(SessionParts parts) : core_(std::make_unique<Core>(std::move(parts))) {}

// The network thread uses Core, so it is joined before anything is torn down. The guard ends with
// this body, before core_ and its mutex are destroyed.
Session::~Session() {
    stop();
    // The clients abort what still runs and wait for their threads.
    std::lock_guard lock(core_->sendsMutex);
    core_->sends.clear();
}

// The process's store is looked up on the first call that needs it and then kept, so a session
// given no settings does not touch it earlier.
SettingsStore& Session::options() {
    if (!core_->options)
        core_->options = &settingsStore();
    return *core_->options;
}

// The network pointer is not reset by stopping, so a session starts its network once and a later
// call returns false.
bool Session::startNetwork(NetworkHooks hooks) {
    Core& c = *core_;
    if (c.network || !c.processTable)
        return false;
    c.network = std::make_unique<NetworkServer>(options());
    // Holds the configured port until the listening hook below replaces it with the one really
    // bound.
    c.listenerPort.store(options().port.load());
    NetworkServer::Hooks serverHooks;
    serverHooks.servicesReady = std::move(hooks.servicesReady);
    serverHooks.listening = [&c, listening = std::move(hooks.listening)](std::uint16_t port) {
        c.listenerPort.store(port);
        if (listening)
            listening(port);
    };
    serverHooks.messageBox = std::move(hooks.messageBox);
    serverHooks.observer = &c.events;
    // The lambda refers to Core by reference, which holds because stopListening() joins this
    // thread before Core goes away. The outcome is stored before ended is called, so
    // networkEnded() is already true inside that hook, and the mutex is released first so the hook
    // can read networkOutcome(). The hook runs on this very thread and so must not call
    // stopListening(), which would join it.
    c.networkThread = std::thread([&c, serverHooks, ended = std::move(hooks.ended)] {
        NetworkOutcome outcome;
        outcome.ok = c.network->run(serverHooks);
        outcome.listened = c.network->listened();
        outcome.failureText = c.network->failureText();
        {
            std::lock_guard lock(c.outcomeMutex);
            c.outcome = outcome;
        }
        if (ended)
            ended(outcome);
    });
    return true;
}

bool Session::networkRunning() const { return core_->network != nullptr; }

bool Session::networkEnded() const {
    std::lock_guard lock(core_->outcomeMutex);
    return core_->outcome.has_value();
}

// Gives a default outcome while the listener still runs or was never started; networkEnded() tells
// these from a real one.
Session::NetworkOutcome Session::networkOutcome() const {
    std::lock_guard lock(core_->outcomeMutex);
    return core_->outcome.value_or(NetworkOutcome{});
}

// The listener is told to stop before the join, as run() would otherwise not return. A repeated
// call finds the thread no longer joinable and skips the join.
void Session::stopListening() {
    if (core_->network)
        core_->network->stopListening();
    if (core_->networkThread.joinable())
        core_->networkThread.join();
}

void Session::stopDiscovery() {
    if (core_->network)
        core_->network->stopDiscovery();
}

void Session::stop() {
    stopListening();
    stopDiscovery();
}

// An unknown or removed host gives an empty list and starts nothing. Port 0 makes sendTo() use the
// configured port.
std::vector<TransferView> Session::send(const std::string& hostKey, const std::vector<std::string>& paths) {
    const std::optional<HostView> peer = host(hostKey);
    if (!peer)
        return {};
    std::vector<TransferView> first;
    for (const TransferId id : sendTo({peer->address, peer->name, 0}, paths)) {
        // Another thread's poll may already have told the end and dropped the transfer; the view
        // is then empty, and the id is filled in either way.
        first.push_back(view(id).value_or(TransferView{}));
        first.back().id = id;
    }
    return first;
}

// Returns one id per path, in the order of the paths, whether or not the send could start.
std::vector<TransferId> Session::sendTo(const Peer& peer, const std::vector<std::string>& paths) {
    Core& c = *core_;
    const std::string name = peer.name.empty() ? peer.address : peer.name;
    const int port = peer.port ? peer.port : options().port.load();
    std::vector<TransferId> ids;
    for (const std::string& path : paths) {
        // Before its walk begins, so the row can show a share of the whole.
        const std::optional<FolderTotals> totals = countFolder(path);
        Core::Outgoing out;
        bool started = false;
        if (c.startSend) {
            out.task = c.startSend(path, peer.address, name, port);
            started = out.task != nullptr;
            if (!started) {
                // A scripted send that gave no record gets an empty one, so the code that reads a
                // report or sets a flag has something to work on.
                out.unstarted = std::make_unique<TransferRecord>();
                out.task = out.unstarted.get();
            }
        } else {
            out.client = makeOutgoing(path, peer.address, name, port, options().longestTime.load());
            started = out.client->start();
        }
        // Held from watchSend() until the entry is in the map, so a lookup cannot find the new id
        // missing. It also sets the lock order: sendsMutex first, then the lock inside events.
        std::lock_guard lock(c.sendsMutex);
        SessionEvents::ReportSource report;
        // The report source keeps a raw pointer to the client or record. Moving out into the map
        // moves only the owner, not the object, so the pointer stays good.
        if (const OutgoingSend* send = out.client.get())
            report = [send] { return send->report(); };
        else
            report = [task = out.task] { return task->report(); };
        const TransferId id = c.events.watchSend(std::move(report), name, started, totals);
        c.sends.emplace(id, std::move(out));
        ids.push_back(id);
    }
    return ids;
}

TransferView Session::sendOne(const Peer& peer, const std::string& path) {
    // One path yields exactly one id, so front() has an element.
    const TransferId id = sendTo(peer, {path}).front();
    TransferView first = view(id).value_or(TransferView{});
    first.id = id;
    return first;
}

Session::TextOutcome Session::sendText(const Peer& peer, const std::string& text) {
    TextOutcome outcome;
    outcome.port = peer.port ? peer.port : options().port.load();
    outcome.failure = sendTextMessage(peer.address, outcome.port, text);
    outcome.sent = outcome.failure.empty();
    return outcome;
}

// The pointer is used after the lock is released, which works because entries are removed only in
// the destructor.
Session::Core::Outgoing* Session::Core::outgoing(TransferId id) {
    std::lock_guard lock(sendsMutex);
    const auto it = sends.find(id);
    return it == sends.end() ? nullptr : &it->second;
}

void Session::cancel(TransferId id) {
    if (Core::Outgoing* out = core_->outgoing(id)) {
        if (out->client)
            out->client->cancel();
        else
            out->task->runFlag.store(0);  // a scripted send's record
    }
}

// A scripted send has no client, so for it this does nothing.
void Session::abort(TransferId id) {
    if (Core::Outgoing* out = core_->outgoing(id); out && out->client)
        out->client->abort();
}

// An unknown id counts as ended. Only a real client waits; a scripted send is answered at once
// from its record, whatever ms says.
bool Session::waitEnded(TransferId id, std::int64_t ms) {
    Core::Outgoing* out = core_->outgoing(id);
    if (!out)
        return true;
    if (out->client)
        return out->client->waitEnded(ms);
    return out->unstarted || out->task->finished.load() != 0;
}

std::optional<TransferView> Session::view(TransferId id) const { return core_->events.view(id); }

// Notices from discovery are appended after the events of transfers, texts and hosts.
SessionSnapshot Session::poll(SessionLook look) {
    SessionSnapshot snapshot = core_->events.poll(look);
    if (DiscoveryManager* discovery = core_->runningDiscovery())
        for (std::string& text : discovery->takeNotices()) {
            SessionEvent e(SessionEvent::Kind::kNotice);
            e.text = std::move(text);
            snapshot.events.push_back(std::move(e));
        }
    return snapshot;
}

// Returns discovery only while it is started, not stopping and has a host list, so callers may use
// hostList() without a null check.
DiscoveryManager* Session::Core::runningDiscovery() {
    if (!network)
        return nullptr;
    DiscoveryManager& discovery = network->discovery();
    return discovery.started() && !discovery.stopping() && discovery.hostList() ? &discovery : nullptr;
}

// A rename function given in the parts takes the place of discovery, and both get the already
// fitted name.
bool Session::rename(const std::string& name) {
    const std::string fitted = fittedOwnName(name);
    if (core_->renameOwn)
        return core_->renameOwn(fitted);
    DiscoveryManager* discovery = core_->runningDiscovery();
    return discovery && discovery->renameOwnHost(fitted);
}

SettingsOutcome Session::applySettings(const SettingsChange& change, SettingsKept kept) {
    // The name first: it is the one the peers see soonest.
    const bool renamed = change.ownName && rename(*change.ownName);
    // A port is passed on only while the listener is up; before the start and after its end there
    // is none.
    const std::optional<int> listenerPort =
        networkRunning() && !networkEnded() ? std::optional<int>(core_->listenerPort.load()) : std::nullopt;
    SettingsOutcome outcome = applySettingsTo(options(), change, kept, listenerPort);
    outcome.renamed = renamed;
    return outcome;
}

std::optional<std::string> Session::ownName() {
    DiscoveryManager* discovery = core_->runningDiscovery();
    if (!discovery)
        return std::nullopt;
    return discovery->hostList()->ownItem().cHostName;
}

// ownItem() points into the table, so the lock is held until both identifiers are copied out.
std::optional<Session::OwnIdentity> Session::ownIdentity() const {
    const auto lock = core_->hosts.lock();
    const HostItem* own = core_->hosts.ownItem();
    if (!own)
        return std::nullopt;
    return OwnIdentity{own->cGuid, own->eGuid};
}

// A removed host is treated as unknown, so send() will not start towards it.
std::optional<HostView> Session::host(const std::string& key) const {
    const std::optional<HostItem> item = core_->hosts.copyByKey(key);
    if (!item || item->bRemoved)
        return std::nullopt;
    return hostViewOf(*item);
}

Session::ProbeAnswer Session::probe(const std::string& address) {
    PresenceContext context;
    context.table = &core_->hosts;
    context.isAnswer = &options().isAnswer;
    context.port = &options().port;
    context.pipeName = options().pipeName();
    ProbeAnswer answer;
    answer.fileService = serviceProbe(context, address);
    answer.presence = aliveProbe(context, address) == presence::kAlive;
    return answer;
}

}  // namespace velumo
