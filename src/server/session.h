#pragma once
// The application core that both front ends drive: it starts the network
// side (listener, services, discovery) in a thread of its own, keeps the
// sending clients for the run, renames the own host through discovery, and
// hands out views and events of transfers and hosts. What it keeps inside
// (server/session_internals.h) only the core and its tests see.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/front_end_session.h"
#include "server/session_views.h"
#include "server/settings_change.h"

namespace velumo {

class SettingsStore;
struct SessionParts;

class Session : public FrontEndSession {
public:
    struct Peer {
        std::string address;
        std::string name;  // empty: the address
        int port = 0;      // 0: the configured port
    };

    struct ProbeAnswer {
        bool fileService = false;
        bool presence = false;
    };

    struct TextOutcome {
        bool sent = false;
        int port = 0;         // where it went
        std::string failure;  // in English, when not sent
    };

    Session();
    // The process-wide tables and the running network.
    explicit Session(SettingsStore& options);
    // Tables and sending side of a test's own (server/session_internals.h).
    explicit Session(SessionParts parts);
    // Stops the network side and every send still running.
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The settings given, else the process's (read when first needed).
    SettingsStore& options() override;

    // The network side in its thread; false when it runs already, or when
    // the session was given tables of its own.
    bool startNetwork(NetworkHooks hooks) override;
    bool networkRunning() const;
    // Whether the listener ended (by stop or by itself), and how.
    bool networkEnded() const;
    NetworkOutcome networkOutcome() const;
    // The two halves of stop: the listener and its services first (the
    // network thread is joined), discovery last.
    void stopListening() override;
    void stopDiscovery() override;
    void stop();

    std::vector<TransferView> send(const std::string& hostKey, const std::vector<std::string>& paths) override;
    // Starts a send of each path to `peer`, all at once; a path that cannot
    // start still gets an id, its view says why.
    std::vector<TransferId> sendTo(const Peer& peer, const std::vector<std::string>& paths);
    // One path, and the first view of its send.
    TransferView sendOne(const Peer& peer, const std::string& path);
    // One text message, which the peer shows; the answer is awaited.
    TextOutcome sendText(const Peer& peer, const std::string& text);
    // The send stops at its next step and says so; the receiver keeps what it has.
    void cancel(TransferId id);
    // The send ends at once and silently; blocked calls are woken.
    void abort(TransferId id);
    // Up to `ms` (-1: no limit) for a send to end; true when it has.
    bool waitEnded(TransferId id, std::int64_t ms);
    // The current view of a transfer not yet reported ended.
    std::optional<TransferView> view(TransferId id) const;

    // Views and events since the last poll.
    SessionSnapshot poll(SessionLook look) override;
    SessionSnapshot poll() { return poll(SessionLook{}); }

    // The own host's new name, cut to what the host record holds
    // (fittedOwnName) and told to the peers; false without a running
    // discovery or when the record could not be published.
    bool rename(const std::string& name);
    // Applies a change of the settings and says what it came to (see
    // applySettingsTo); a new name goes to the peers as rename() does.
    SettingsOutcome applySettings(const SettingsChange& change, SettingsKept kept) override;
    SettingsOutcome applySettings(const SettingsChange& change) {
        return applySettings(change, SettingsKept::kInFile);
    }
    std::optional<std::string> ownName() override;
    std::optional<OwnIdentity> ownIdentity() const override;
    std::optional<HostView> host(const std::string& key) const override;

    // The service probe and the alive probe towards `address`.
    ProbeAnswer probe(const std::string& address);

private:
    // What the core keeps of the session (server/session_internals.h).
    struct Core;
    std::unique_ptr<Core> core_;
};

}  // namespace velumo
