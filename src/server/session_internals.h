#pragma once
// The inside of Session, for the core and the core's tests only: where its
// records come from (SessionParts, the tests' seam) and what it keeps. The
// front ends include server/session.h.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/session.h"
#include "server/session_events.h"

namespace velumo {

class DiscoveryManager;
class OutgoingSend;
class HostTable;
class NetworkServer;
struct TransferRecord;

// Starts one send and returns the record its threads write, or none when
// it could not start; the record stays valid while the session lives.
// For tests that script the sending side.
using SendStarter = std::function<TransferRecord*(const std::string& path, const std::string& peerAddress,
                                                  const std::string& peerName, int port)>;

// Where the session's records come from; none: the process-wide host table
// and real sending clients. The network side always fills the process-wide
// table, so a session of another table does not start it. The session's
// receives are what its events are told (Session::Core::events).
struct SessionParts {
    SettingsStore* options = nullptr;
    HostTable* hosts = nullptr;
    SendStarter startSend;
    // Where the own host's new name goes; none: the running discovery.
    std::function<bool(const std::string& name)> renameOwn;
    // The clock of the speeds (milliseconds); none: the monotonic clock.
    SessionEvents::Clock clock;
};

struct Session::Core {
    explicit Core(SessionParts parts);

    struct Outgoing {
        std::unique_ptr<OutgoingSend> client;
        std::unique_ptr<TransferRecord> unstarted;  // the record of a scripted send that did not start
        TransferRecord* task = nullptr;             // a scripted send's
    };
    Outgoing* outgoing(TransferId id);
    // The discovery of the network side while it runs; null otherwise.
    DiscoveryManager* runningDiscovery();

    SettingsStore* options;
    HostTable& hosts;
    SendStarter startSend;
    std::function<bool(const std::string& name)> renameOwn;
    bool processTable;
    SessionEvents events;

    std::mutex sendsMutex;
    std::map<TransferId, Outgoing> sends;

    std::unique_ptr<NetworkServer> network;
    std::atomic<int> listenerPort{0};  // where the running listener is bound
    std::thread networkThread;
    mutable std::mutex outcomeMutex;
    std::optional<NetworkOutcome> outcome;
};

}  // namespace velumo
