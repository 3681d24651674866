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
class FileMsgClient;
class HostTable;
class NetworkServer;
class PendingRows;
class TaskTable;
struct TransferTask;

// Starts one send and returns the record its threads write, or none when
// it could not start; the record stays valid while the session lives.
// For tests that script the sending side.
using SendStarter = std::function<TransferTask*(const std::string& path, const std::string& peerAddress,
                                                const std::string& peerName, int port)>;

// Where the session's records come from; none: the process-wide ones and
// real sending clients. The network side always fills the process-wide
// tables, so a session of other tables does not start it.
struct SessionParts {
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

struct Session::Core {
    explicit Core(SessionParts parts);

    struct Outgoing {
        std::unique_ptr<FileMsgClient> client;
        std::unique_ptr<TransferTask> unstarted;  // the record of a scripted send that did not start
        TransferTask* task = nullptr;
    };
    Outgoing* outgoing(TransferId id);
    // The discovery of the network side while it runs; null otherwise.
    DiscoveryManager* runningDiscovery();
    // The file service's notifications (code, task id, texts), from any thread.
    void notification(int code, std::int32_t taskId, std::string_view first, std::string_view second);

    CFtsOption* options;
    HostTable& hosts;
    TaskTable& tasks;
    SendStarter startSend;
    std::function<bool(const std::string& name)> renameOwn;
    bool processTables;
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
