#pragma once
// The hosts a running instance knows, for local programs of the same user
// (velumo-cli hosts, a send to a host name): a pipe in the runtime folder
// that answers every client with one message per host and an empty message
// at the end. Asking it starts no second discovery.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velumo {

class HostTable;
class PipeServer;

inline constexpr const char* kHostQueryPipeName = "velumo_pipe_hosts";

struct KnownHost {
    std::string name;
    std::string address;
    bool online = false;
    std::string version;  // "1.70"; empty when the host never said

    bool operator==(const KnownHost&) const = default;
};

// Every host of the table but the own one, those that left it and stored
// entries without an identity, in the table's key order.
std::vector<KnownHost> knownHosts(HostTable& table);

// One host as one pipe message; texts cannot hold a NUL, which separates them.
std::string encodeKnownHost(const KnownHost& host);
std::optional<KnownHost> decodeKnownHost(std::string_view message);

class HostQueryService {
public:
    explicit HostQueryService(HostTable& table);
    ~HostQueryService();  // stops
    // Serves in `folder` (empty: the runtime folder); false when it runs.
    bool start(const std::string& folder);
    void stop();

private:
    HostTable& table_;
    std::unique_ptr<PipeServer> server_;
};

// Asks the instance whose pipe is in `folder` (empty: the runtime folder).
// Nothing when no instance answers within `timeoutMs`.
std::optional<std::vector<KnownHost>> askRunningInstance(const std::string& folder = {}, int timeoutMs = 3000);

}  // namespace velumo
