#pragma once
// The application core that both front ends drive: it starts the network
// side (listener, services, discovery) in a thread of its own, keeps the
// sending clients for the run, renames the own host through discovery, and
// hands out views and events of transfers and hosts (SessionEvents). The
// front ends read nothing else of the core's shared records.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/session_events.h"
#include "server/session_views.h"
#include "server/settings_change.h"

namespace velumo {

class CFtsOption;
class DiscoveryManager;
class FileMsgClient;
class HostTable;
class NetworkServer;
class PendingRows;
class TaskTable;
struct TransferTask;

class Session {
public:
    // Starts one send and returns the record its threads write, or none when
    // it could not start; the record stays valid while the session lives.
    // For tests that script the sending side.
    using SendStarter = std::function<TransferTask*(const std::string& path, const std::string& peerAddress,
                                                    const std::string& peerName, int port)>;

    // Where the session's records come from; none: the process-wide ones and
    // real sending clients. The network side always fills the process-wide
    // tables, so a session of other tables does not start it.
    struct Parts {
        CFtsOption* options = nullptr;
        HostTable* hosts = nullptr;
        TaskTable* tasks = nullptr;
        PendingRows* incoming = nullptr;
        SendStarter startSend;
        // Where the own host's new name goes; none: the running discovery.
        std::function<bool(const std::string& name)> renameOwn;
        // The clock of the speeds (milliseconds); none: the monotonic clock.
        SessionEvents::Clock clock;
    };

    struct Peer {
        std::string address;
        std::string name;  // empty: the address
        int port = 0;      // 0: the configured port
    };

    struct NetworkOutcome {
        bool ok = true;
        bool listened = false;  // got as far as listening
        std::string failureText;
    };

    struct NetworkHooks {
        // On the network thread, once the services are in place, before listening.
        std::function<void()> servicesReady;
        std::function<void(std::uint16_t port)> listening;
        // A message box asked for by a network thread (text, title); it must not wait.
        std::function<void(const std::string& text, const std::string& title)> messageBox;
        // On the network thread, when the listener has ended.
        std::function<void(const NetworkOutcome&)> ended;
    };

    struct OwnIdentity {
        std::string cGuid;
        std::string eGuid;
    };

    struct ProbeAnswer {
        bool fileService = false;
        bool presence = false;
    };

    Session();
    explicit Session(Parts parts);
    // The process-wide tables and the running network.
    explicit Session(CFtsOption& options);
    // Stops the network side and every send still running.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The settings given, else the process's (read when first needed).
    CFtsOption& options();

    // The network side in its thread; false when it runs already, or when
    // the session was given tables of its own.
    bool startNetwork(NetworkHooks hooks);
    bool networkRunning() const { return network_ != nullptr; }
    // Whether the listener ended (by stop or by itself), and how.
    bool networkEnded() const;
    NetworkOutcome networkOutcome() const;
    // The two halves of stop: the listener and its services first (the
    // network thread is joined), discovery last.
    void stopListening();
    void stopDiscovery();
    void stop();

    // Starts a send of each path to `peer`, all at once; a path that cannot
    // start still gets an id, its view says why.
    std::vector<TransferId> send(const Peer& peer, const std::vector<std::string>& paths);
    // One path, and the first view of its send.
    TransferView sendOne(const Peer& peer, const std::string& path);
    // The send stops at its next step and says so; the receiver keeps what it has.
    void cancel(TransferId id);
    // The send ends at once and silently; blocked calls are woken.
    void abort(TransferId id);
    // Up to `ms` (-1: no limit) for a send to end; true when it has.
    bool waitEnded(TransferId id, std::int64_t ms);
    // The current view of a transfer not yet reported ended.
    std::optional<TransferView> view(TransferId id) const { return events_.view(id); }

    // The file service's notifications (code, task id, texts), from any thread.
    void notification(int code, std::int32_t taskId, std::string_view first, std::string_view second);

    // Views and events since the last poll.
    SessionSnapshot poll(SessionEvents::Look look);
    SessionSnapshot poll() { return poll(SessionEvents::Look{}); }

    // The own host's new name, cut to what the host record holds
    // (fittedOwnName) and told to the peers; false without a running
    // discovery or when the record could not be published.
    bool rename(const std::string& name);
    // Applies a change of the settings and says what it came to (see
    // applySettingsTo); a new name goes to the peers as rename() does.
    SettingsOutcome applySettings(const SettingsChange& change, SettingsKept kept = SettingsKept::kInFile);
    // The own host's name in the running discovery; none while there is none.
    std::optional<std::string> ownName();
    std::optional<OwnIdentity> ownIdentity() const;
    // The host of identity `key` as the table has it now; none once it left.
    std::optional<HostView> host(const std::string& key) const;

    // The service probe and the alive probe towards `address`.
    ProbeAnswer probe(const std::string& address);

private:
    struct Outgoing {
        std::unique_ptr<FileMsgClient> client;
        std::unique_ptr<TransferTask> unstarted;  // the record of a scripted send that did not start
        TransferTask* task = nullptr;
    };
    Outgoing* outgoing(TransferId id);
    // The discovery of the network side while it runs; null otherwise.
    DiscoveryManager* runningDiscovery();

    CFtsOption* options_;
    HostTable& hosts_;
    TaskTable& tasks_;
    SendStarter startSend_;
    std::function<bool(const std::string& name)> renameOwn_;
    bool processTables_;
    SessionEvents events_;

    std::mutex sendsMutex_;
    std::map<TransferId, Outgoing> sends_;

    std::unique_ptr<NetworkServer> network_;
    std::atomic<int> listenerPort_{0};  // where the running listener is bound
    std::thread networkThread_;
    mutable std::mutex outcomeMutex_;
    std::optional<NetworkOutcome> outcome_;
};

}  // namespace velumo
