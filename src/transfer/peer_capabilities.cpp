/*
 * Finds out what a peer's file service supports and keeps the answer by address, port and
 * identity. A lookup that misses asks over a short connection without holding the mutex, then
 * stores the result. Failures come back as a strict peer and are stored too, so that peer isn't
 * asked again under the same key until the answers are forgotten.
 */
#include "transfer/peer_capabilities.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "hosts/host_table.h"
#include "net/tcp_socket.h"
#include "platform/deadline.h"
#include "platform/little_endian.h"
#include "transfer/records.h"

namespace velumo {
namespace {

bool assumeStrictPeers() {
    // The environment is read at the first call only; later changes have no effect.
    static const bool strict = [] {
        const char* v = std::getenv("VELUMO_ASSUME_STRICT_PEERS");
        return v && std::strcmp(v, "1") == 0;
    }();
    return strict;
}

using Key = std::tuple<std::string, int, std::string>;

std::mutex gMutex;
// Callers hold gMutex. The map is never destroyed, so threads still running at process exit can
// use it.
std::map<Key, PeerCapabilities>& answers() {
    static auto* kept = new std::map<Key, PeerCapabilities>;
    return *kept;
}

}  // namespace

PeerCapabilities askPeerCapabilities(const std::string& address, int port, int timeoutMs) {
    const Deadline by = Deadline::inMs(timeoutMs);
    try {
        TcpSocket s;
        // The time-out is rounded up to whole seconds, so 1500 ms becomes 2 and 1 ms becomes 1
        // instead of 0.
        if (!s.create() || !s.connectTimed(address, static_cast<std::uint16_t>(port), (timeoutMs + 999) / 1000))
            return {};
        const Image<4> code = encodeInt32(command::kCapabilities);
        if (s.write(code.data(), 4, (timeoutMs + 999) / 1000) != 4)
            return {};
        // 11251, the bits, the files of one folder taken in flight, 0.
        std::uint8_t answer[capability::kAnswerSize];
        if (s.readPart(answer, capability::kAnswerSize, by) != capability::kAnswerSize ||
            le::getI32(answer) != command::kCapabilityAnswer)
            return {};
        PeerCapabilities c{le::getI32(answer + 4), le::getI32(answer + 8)};
        // An answer with the bit set but a count of 0 is still strict; it becomes all zeros, equal
        // to a failed question.
        return c.strict() ? PeerCapabilities{} : c;
    } catch (...) {
        return {};  // refused, reset, unreachable: a strict peer
    }
}

PeerCapabilities peerCapabilities(const std::string& address, int port, const std::string& identity) {
    if (assumeStrictPeers())
        return {};
    // With the identity in the key, a different known machine at the same address and port gets
    // its own answer.
    const Key key{address, port, identity};
    {
        std::lock_guard g(gMutex);
        if (auto it = answers().find(key); it != answers().end())
            return it->second;
    }
    // Asked outside the lock: a peer that never answers holds only its own
    // senders. Two sends that ask at once both keep the same answer.
    const PeerCapabilities c = askPeerCapabilities(address, port);
    std::lock_guard g(gMutex);
    answers()[key] = c;
    return c;
}

std::string peerIdentity(const std::string& address) {
    if (auto item = hostTable().copyByAddress(address))
        return item->cGuid;
    return {};
}

void forgetPeerCapabilities() {
    std::lock_guard g(gMutex);
    answers().clear();
}

}  // namespace velumo
