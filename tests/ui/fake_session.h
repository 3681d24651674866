#pragma once
// The session the window tests give the window: hosts, transfers and
// events the test writes, and a record of what the window asked for.
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/front_end_session.h"

namespace velumo::test {

// A host of the list, online.
HostView peerHost(const std::string& key, const std::string& name, const std::string& address);

class FakeSession : public FrontEndSession {
public:
    struct SendCall {
        std::string hostKey, path, address, name;
        TransferId id;
    };

    // With the own machine in its list ("M_OWN", shown as `ownName`);
    // `options` none: the process's settings.
    explicit FakeSession(SettingsStore* options = nullptr, const std::string& ownName = "本机");

    // Adds the host or replaces the one of its key.
    void putHost(const HostView& host);
    void removeHost(const std::string& key);

    // The view of a transfer still followed, as the next poll shows it.
    TransferView& transfer(TransferId id);
    // The next poll shows it ended (in `state`), once, and then no more.
    void end(TransferId id, TransferState state = TransferState::kDone);
    // A receive that polls take as they are asked to (newIncoming); its id.
    TransferId announceReceive(TransferView view);
    void textMessage(const std::string& peer, const std::string& text);
    void notice(const std::string& text);

    std::vector<SendCall> calls;
    // Sends that do not start, with this message.
    bool refuse = false;
    std::string refusal = "对方拒绝";
    std::vector<SessionLook> looks;
    // Names given through the settings, cut as the host record keeps them;
    // the last is the own name then.
    std::vector<std::string> renamed;
    std::optional<std::string> ownNameNow;
    int networkStarts = 0;

    SettingsStore& options() override;
    bool startNetwork(NetworkHooks hooks) override;
    void stopListening() override {}
    void stopDiscovery() override {}
    std::vector<TransferView> send(const std::string& hostKey, const std::vector<std::string>& paths) override;
    SessionSnapshot poll(SessionLook look) override;
    std::optional<HostView> host(const std::string& key) const override;
    SettingsOutcome applySettings(const SettingsChange& change, SettingsKept kept) override;
    std::optional<std::string> ownName() override { return ownNameNow; }
    std::optional<OwnIdentity> ownIdentity() const override;

private:
    SettingsStore* options_;
    std::map<std::string, HostView> hosts_;
    std::map<TransferId, TransferView> followed_;
    std::deque<TransferId> announced_;
    std::vector<SessionEvent> events_;
    TransferId nextId_ = 1;
};

}  // namespace velumo::test
