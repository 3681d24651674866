#pragma once
// The blocking side of the presence protocol: one short connection per
// exchange (alive probe, info exchange, counter sync, record swap, service
// probe), and the publishing of what an exchange learnt into the
// user-record pipe. Nothing here writes the host table.
#include "app/pipe_server.h"
#include "hosts/host_record.h"
#include "hosts/host_table.h"
#include "platform/deadline.h"
#include "platform/stop_signal.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velumo {

class NoticeQueue;
class TcpSocket;

// What the exchanges need of the running instance.
struct PresenceContext {
    HostTable* table = nullptr;                           // stored hosts and the own item
    const std::atomic<std::int32_t>* isAnswer = nullptr;  // answer flag, read at each message
    const std::atomic<std::int32_t>* port = nullptr;      // service port of every instance
    std::string pipeFolder;                               // user-record pipe (empty: runtime folder)
    std::string pipeName;
    // Offline notices wait here for their turn at the pipe (null: they are
    // published at once, with the tries below).
    NoticeQueue* notices = nullptr;

    std::uint16_t servicePort() const;
    // -1 answers nothing, 0 answers known hosts only, anything else everyone.
    int answerFlag() const;
    // A copy of the own item; none while no host list provides one.
    std::optional<HostItem> ownRecord() const;
    // Whether `r` names this instance (a non-empty cGuid or eGuid equal to
    // the own one).
    bool isOwn(const HostRecord& r) const;
};

// Every exchange and publication below takes the stop of its owner, looked
// at between their steps; null means never stop.

namespace info_result {
inline constexpr int kNoConnection = 0;  // could not connect, or stopped
inline constexpr int kFailed = 10;       // transfer failed, or the answer is no presence message
inline constexpr int kDone = 70;
inline constexpr int kNoIdentity = 80;  // the answer names nobody
}  // namespace info_result

namespace sync_result {
inline constexpr int kFailed = 0;     // no connection, request not sent, or an unknown answer
inline constexpr int kUnknown = 10;   // the peer answered 0: it does not know the request
inline constexpr int kReceived = 20;  // the peer's record is in the buffer
inline constexpr int kNotReady = 40;  // the peer has no own record yet
inline constexpr int kBroken = 50;    // a read after the request failed
inline constexpr int kInSync = 60;
}  // namespace sync_result

// Connect time-out value meaning a plain blocking connect.
inline constexpr int kPlainConnect = -1;
// The alive probe and the service probe: a peer whose firewall drops the
// connect must not hold the exchange that asked for them (the system's own
// limit is about two minutes).
inline constexpr int kProbeConnectSeconds = 3;

// "_:1" to `address`: the 4-byte answer (presence::kAlive = alive), 0 on any failure.
int aliveProbe(const PresenceContext& ctx, const std::string& address, const StopSignal* stop = nullptr);

// Sends the own info message and publishes the peer's answer (online, seen
// by us). An info_result code. `connectTimeout` as for counterSync().
int infoExchange(const PresenceContext& ctx, const std::string& address, const StopSignal* stop = nullptr,
                 int connectTimeout = -1);
// The same exchange without publishing: with kDone, `answered` holds the
// peer's record (online, reached, at `address`).
int askInfo(const PresenceContext& ctx, const std::string& address, HostRecord& answered,
            const StopSignal* stop = nullptr, int connectTimeout = -1);

// `buffer` holds the own record on entry; with result kReceived it holds the
// peer's. `connectTimeout` in seconds, kPlainConnect for a blocking connect.
// A failed connect clears buffer.bOnlineFlag. A sync_result code.
int counterSync(const PresenceContext& ctx, HostRecord& buffer, int connectTimeout,
                const std::string& address, const StopSignal* stop = nullptr);

// Swaps the own record (in `buffer` on entry) for the peer's (in `buffer`
// afterwards). True when the peer's record was received.
bool recordSwap(const PresenceContext& ctx, HostRecord& buffer, int connectTimeout,
                const std::string& address, const StopSignal* stop = nullptr);

// True when the peer's file service answers its probe.
bool serviceProbe(const PresenceContext& ctx, const std::string& address, const StopSignal* stop = nullptr);

// A host gone offline (a goodbye, a failed probe) must reach the table even
// while many publish at once (a large network that stops together): it waits
// its turn for up to 10 s rather than being dropped after a few tries.
inline constexpr PublishRetry kOfflineNoticeRetry{200, 50};

// Publishes a record learnt from a text message or a client exchange. With
// `stored` (the peer's item in the table) a record not yet reached gets the
// alive probe first and is marked reached when it answers. Ten attempts,
// 50 ms apart; an offline notice goes to the context's queue when it has
// one. Nothing is published without cGuid, or for a record that names this
// instance. True when sent or queued.
bool publishNotice(const PresenceContext& ctx, HostRecord record, HostItem* stored,
                   const StopSignal* stop);

// Publishes a record received in a binary exchange from `sender` (the
// connection's peer address, which becomes its cHostIp). Its nSource gains
// `storedSource` and the contacted bit; a record not yet reached gets the
// service probe first. Ten attempts, up to 100 ms apart. A record
// that names this instance is not published.
bool publishExchanged(const PresenceContext& ctx, HostRecord record, std::uint8_t storedSource,
                      HostItem* stored, const std::string& sender, const StopSignal* stop);

namespace presence_io {
// A reading of part of a record: (dst, n, deadline, closed) as
// TcpSocket::ReadPart.
using PartRead = std::function<int(void*, int, const Deadline&, bool*)>;
// Once a record has begun, a peer that goes silent in the middle of it for
// this long ends the exchange before the record's own time-out.
inline constexpr int kStallMs = 10000;
// Takes `n` bytes through `read` within `t` seconds for all of them, in
// one-second slices that end early when `stop` says so. The bytes taken.
int readFor(const PartRead& read, void* dst, int n, int t, const StopSignal* stop);
int readFor(TcpSocket& socket, void* dst, int n, int t, const StopSignal* stop);
// Receives into `text` (which may hold a first part) until it ends a text
// message, reaches `capacity` bytes, or no byte comes for the wait (`firstWait`
// seconds before the first new byte, kSilence after it). Bounded in total
// time too. True when the text ends a message.
bool receiveText(TcpSocket& socket, std::string& text, std::size_t capacity, int firstWait,
                 const StopSignal* stop);
bool writeInt32(TcpSocket& socket, std::int32_t value, int t);
}  // namespace presence_io

}  // namespace velumo
