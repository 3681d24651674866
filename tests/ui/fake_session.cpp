/*
 * Replaces the network session behind the window with containers that a test fills and the window
 * empties. A transfer enters followed_ through send() at once, or through announceReceive(), which
 * also queues its id in announced_ so that poll() holds it back until newIncoming lets it in.
 * end() marks a followed view, and the next poll that shows the view also drops it. What the
 * window asked for stays in public records such as calls and looks, which the tests read
 * afterwards.
 */
#include "ui/fake_session.h"

#include <algorithm>

#include "app/settings_store.h"
#include "server/send_checks.h"

namespace velumo::test {

HostView peerHost(const std::string& key, const std::string& name, const std::string& address) {
    return HostView{key, name, address, true, false, {}};
}

FakeSession::FakeSession(SettingsStore* options, const std::string& ownName) : options_(options) {
    putHost(HostView{"M_OWN", ownName, "127.0.0.1", true, true, {}});
}

void FakeSession::putHost(const HostView& host) { hosts_[host.key] = host; }

void FakeSession::removeHost(const std::string& key) { hosts_.erase(key); }

// at() throws std::out_of_range for an id that is not followed: one that was refused, or that a
// poll has already shown as ended.
TransferView& FakeSession::transfer(TransferId id) { return followed_.at(id); }

void FakeSession::end(TransferId id, TransferState state) {
    TransferView& t = transfer(id);
    t.ended = true;
    t.state = state;
}

TransferId FakeSession::announceReceive(TransferView view) {
    view.id = nextId_++;
    view.direction = TransferDirection::kReceiving;
    // std::move is just a cast here. The view is moved from in the assignment itself, after the
    // subscript has read view.id.
    followed_[view.id] = std::move(view);
    announced_.push_back(nextId_ - 1);
    return nextId_ - 1;
}

void FakeSession::textMessage(const std::string& peer, const std::string& text) {
    SessionEvent e(SessionEvent::Kind::kTextMessage);
    e.peer = peer;
    e.text = text;
    events_.push_back(std::move(e));
}

void FakeSession::notice(const std::string& text) {
    SessionEvent e(SessionEvent::Kind::kNotice);
    e.text = text;
    events_.push_back(std::move(e));
}

SettingsStore& FakeSession::options() { return options_ ? *options_ : settingsStore(); }

bool FakeSession::startNetwork(NetworkHooks) {
    ++networkStarts;
    return false;
}

std::vector<TransferView> FakeSession::send(const std::string& hostKey, const std::vector<std::string>& paths) {
    const auto to = hosts_.find(hostKey);
    if (to == hosts_.end())
        return {};
    std::vector<TransferView> first;
    for (const std::string& path : paths) {
        TransferView v;
        v.id = nextId_++;
        calls.push_back({hostKey, path, to->second.address, to->second.name, v.id});
        v.direction = TransferDirection::kSending;
        v.peerAddress = to->second.address;
        v.peerName = to->second.name;
        v.displayPath = path;
        v.size = checkSendable(path).size;
        // A refused send uses up an id and is recorded in calls, but it stays out of followed_, so
        // the returned view is its one appearance.
        if (refuse) {
            v.started = false;
            v.ended = true;
            v.state = TransferState::kFailed;
            v.message = refusal;
        } else {
            followed_[v.id] = v;
        }
        first.push_back(v);
    }
    return first;
}

SessionSnapshot FakeSession::poll(SessionLook look) {
    looks.push_back(look);
    SessionSnapshot s;
    // Ids are taken off the queue before the views are gathered, so a receive has its event and
    // its view in the same snapshot. With newIncoming at 1 and two queued, the second waits for
    // the next poll.
    for (std::size_t n = 0; n < look.newIncoming && !announced_.empty(); ++n) {
        SessionEvent added(SessionEvent::Kind::kTransferAdded, followed_.at(announced_.front()));
        s.events.push_back(std::move(added));
        announced_.pop_front();
    }
    for (auto it = followed_.begin(); it != followed_.end();) {
        // A receive still in the queue is held back even if it has ended, otherwise its view would
        // be shown and dropped before its kTransferAdded event.
        if (std::find(announced_.begin(), announced_.end(), it->first) != announced_.end()) {
            ++it;
            continue;
        }
        s.transfers.push_back(it->second);
        it = it->second.ended ? followed_.erase(it) : std::next(it);
    }
    if (look.hosts)
        for (const auto& [key, host] : hosts_)
            s.hosts.push_back(host);
    for (SessionEvent& e : events_)
        s.events.push_back(std::move(e));
    events_.clear();
    return s;
}

std::optional<HostView> FakeSession::host(const std::string& key) const {
    const auto it = hosts_.find(key);
    return it == hosts_.end() ? std::nullopt : std::optional<HostView>(it->second);
}

SettingsOutcome FakeSession::applySettings(const SettingsChange& change, SettingsKept kept) {
    if (change.ownName) {
        renamed.push_back(fittedOwnName(*change.ownName));
        ownNameNow = renamed.back();
    }
    SettingsOutcome outcome = applySettingsTo(options(), change, kept, std::nullopt);
    outcome.renamed = change.ownName.has_value();
    return outcome;
}

std::optional<FrontEndSession::OwnIdentity> FakeSession::ownIdentity() const {
    return OwnIdentity{"M_OWN", ""};
}

}  // namespace velumo::test
