#pragma once
// What a peer's file service does beyond the protocol every peer speaks,
// learned once per peer with the capability question (command 11250, see
// transfer/protocol.h) and kept for the run.
#include <cstdint>
#include <string>

#include "transfer/protocol.h"

namespace velumo {

struct PeerCapabilities {
    std::int32_t bits = 0;                 // capability::
    std::int32_t folderFilesInFlight = 0;  // 0 for a strict peer

    bool strict() const { return (bits & capability::kFilesInFlight) == 0 || folderFilesInFlight < 1; }
    bool operator==(const PeerCapabilities&) const = default;
};

// Asks the file service at `address`:`port` on a connection of its own: the
// code alone, then the 16-byte answer, all within `timeoutMs`. Any other
// answer, a close, a failure or the time running out gives a strict peer.
PeerCapabilities askPeerCapabilities(const std::string& address, int port,
                                     int timeoutMs = capability::kQuestionTimeoutMs);

// The answer of the peer at `address`:`port` whose identity (its cGuid, empty
// when unknown) is `identity`: asked the first time, kept for the run after.
// With VELUMO_ASSUME_STRICT_PEERS=1 (for the benchmark's rows towards a
// strict peer) nothing is asked and every peer is strict.
PeerCapabilities peerCapabilities(const std::string& address, int port, const std::string& identity);
// The identity the host table knows for `address`; empty when none.
std::string peerIdentity(const std::string& address);
// Forgets every kept answer (tests that restart a peer on one port).
void forgetPeerCapabilities();

}  // namespace velumo
