#pragma once
// Probes: one attempt to reach one address and bring its host item up to
// date. The asynchronous probe runs on a connection context of the engine
// (counter check, counter sync or offline notice); the blocking probe runs on
// a thread of its own with the blocking client routines. Neither writes the
// host table: what they learn is published into the user-record pipe.
#include "discovery/connection_engine.h"
#include "discovery/presence_client.h"
#include "discovery/presence_messages.h"
#include "hosts/host_record.h"
#include "platform/stop_signal.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velumo {

enum class ProbeMode : int {
    kFirst = 5,        // stored hosts at start
    kFallback = 10,    // after a counter sync answered 0
    kAliveCheck = 20,  // a goodbye heard: still there?
};

// What probes need of the discovery manager.
class ProbeOwner {
public:
    virtual ~ProbeOwner() = default;
    virtual const PresenceContext& presence() const = 0;
    virtual const StopSignal& stopSignal() const = 0;
    bool stopping() const { return stopSignal().stopping(); }
    // Publishes with flag byte 1; false when it could not be sent.
    virtual bool publish(const HostRecord& record, int attempts) = 0;
    // Starts a blocking probe of `address` on a thread of its own.
    virtual void startBlockingProbe(const std::string& address, ProbeMode mode) = 0;
    // A host at `address` (not one of ours) answered with this instance's
    // identity: another machine that shares it, or one that pretends to.
    virtual void ownIdentityAt(const std::string& /*address*/) {}
};

namespace probe_result {
inline constexpr int kSyncFailed = 0;
inline constexpr int kSyncUnknown = 10;
inline constexpr int kSyncReceived = 20;
inline constexpr int kSyncNotReady = 40;
inline constexpr int kBroken = 50;
inline constexpr int kSyncInSync = 60;
inline constexpr int kChecked = 70;
}  // namespace probe_result

// A blocking probe connects with this time-out so that stop can wait for it.
inline constexpr int kBlockingConnectSeconds = 2;

// The state of one asynchronous probe, the user pointer of its context.
struct ProbeState {
    static constexpr int kOfflineStep = 6;

    HostRecord peer;  // the target's stored record, or zero but cHostIp
    std::int32_t step = 0;
    // The sync answer as received: code, then the header bytes 4 to 11. The
    // counter check keeps its findings at the same places.
    std::array<std::uint8_t, presence::kSyncHeaderSize> answer{};
    SyncHeader::Image request{};
    std::string target;
    ProbeOwner* owner = nullptr;
    // Buffers of the records that travel.
    HostRecordImage outRecord{};
    HostRecordImage inRecord{};
    std::string text;  // counter check being sent
    // Whether a peer that does not know the counter sync gets the blocking
    // probe after it. An announce is worth one connection, no more.
    bool mayFallBack = true;

    // Fills the state for a probe of `target` whose stored record is `peer`:
    // request header with the peer's change counter and `ownCounter`.
    void prepare(ProbeOwner* o, const HostRecord& peerRecord, const std::string& address,
                 const HostRecord& own, std::uint8_t ownCounter, std::int32_t firstStep = 0);

    std::uint8_t heldForPeer() const { return request[7]; }  // counter stored for the peer
    std::uint8_t ownCounter() const { return request[8]; }
    std::uint8_t heldByPeer() const { return answer[7]; }   // counter the peer holds of us
    std::uint8_t peerCounter() const { return answer[8]; }  // the peer's own counter
};

// Whether a peer record speaks the counter sync rather than the check.
bool speaksCounterSync(const HostRecord& peer);

// Connects the context (whose user pointer is a prepared ProbeState) to its
// target on the service port. False when it could not start.
bool startAsyncProbe(ConnectionContext& context);

// The engine's event callback for probe contexts.
void onProbeEvent(ConnectionContext& context, int code, EngineWorker* worker);

// Applies the result rules of a finished conversation (exposed for tests).
void applyProbeResult(ProbeState& state, int result);

// The blocking probe of `target` in `mode`, on the calling thread.
void runBlockingProbe(ProbeOwner& owner, const std::string& target, ProbeMode mode);

}  // namespace velumo
