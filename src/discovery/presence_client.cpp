#include "discovery/presence_client.h"

#include "app/pipe_server.h"
#include "discovery/notice_queue.h"
#include "discovery/presence_messages.h"
#include "net/tcp_socket.h"
#include "platform/debug_output.h"
#include "platform/event.h"
#include "platform/little_endian.h"
#include "platform/tick.h"
#include "transfer/protocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace velumo {
namespace {

using presence::kTimeout;
constexpr int kRecordSize = static_cast<int>(kHostRecordSize);
constexpr int kHeaderSize = static_cast<int>(presence::kSyncHeaderSize);
// However a peer trickles its text, reading one message ends after this.
constexpr auto kTextTimeLimit = std::chrono::seconds(5);

bool stopped(const StopSignal* stop) { return stop && stop->stopping(); }

// Connects `s` (`t` seconds, kPlainConnect: blocking); raises on failure.
void connectTo(TcpSocket& s, const std::string& address, std::uint16_t port, int t) {
    const bool ok = s.create() &&
                    (t == kPlainConnect ? s.connect(address, port) : s.connectTimed(address, port, t));
    if (!ok)
        throw SocketError("connect failed", s.lastError());
}

bool writeAll(TcpSocket& s, const void* data, int n) { return s.write(data, n, kTimeout) == n; }

bool readInt32(TcpSocket& s, std::int32_t& value, const StopSignal* stop) {
    std::uint8_t b[4];
    if (presence_io::readFor(s, b, 4, kTimeout, stop) != 4)
        return false;
    value = le::getI32(b);
    return true;
}

}  // namespace

std::uint16_t PresenceContext::servicePort() const {
    // Without a port source this yields 0.
    return port ? static_cast<std::uint16_t>(port->load()) : 0;
}

// Without a flag the answer is 1, which means everyone is answered.
int PresenceContext::answerFlag() const { return isAnswer ? isAnswer->load() : 1; }

std::optional<HostItem> PresenceContext::ownRecord() const {
    if (!table)
        return std::nullopt;
    // The item is copied while the lock is held, so callers can go on to slow network work without
    // blocking the table.
    auto guard = table->lock();
    if (const HostItem* own = table->ownItem())
        return *own;
    return std::nullopt;
}

bool PresenceContext::isOwn(const HostRecord& r) const {
    const auto own = ownRecord();
    // Empty ids are left out of the comparison; otherwise two records that both lack an id would
    // count as the same host.
    return own && ((!r.cGuid.empty() && r.cGuid == own->cGuid) ||
                   (!r.eGuid.empty() && r.eGuid == own->eGuid));
}

namespace presence_io {

int readFor(const PartRead& read, void* dst, int n, int t, const StopSignal* stop) {
    char* out = static_cast<char*>(dst);
    const Deadline record = Deadline::in(t);
    Deadline stall = Deadline::never();  // set once the record has begun
    int got = 0;
    while (got < n) {
        bool closed = false;
        const int r = read(out + got, n - got, Deadline::earlier(record, Deadline::in(1)), &closed);
        got += r;
        if (r > 0)
            stall = Deadline::inMs(kStallMs);
        if (closed || stopped(stop) || record.passed() || stall.passed())
            break;
    }
    return got;
}

int readFor(TcpSocket& socket, void* dst, int n, int t, const StopSignal* stop) {
    return readFor([&socket](void* d, int k, const Deadline& by, bool* closed) { return socket.readPart(d, k, by, closed); },
                   dst, n, t, stop);
}

bool receiveText(TcpSocket& socket, std::string& text, std::size_t capacity, int firstWait,
                 const StopSignal* stop) {
    const auto deadline = std::chrono::steady_clock::now() + kTextTimeLimit;
    char chunk[presence::kAnswerMax];
    int wait = firstWait;
    while (!endsTextMessage(text) && text.size() < capacity && !stopped(stop) &&
           std::chrono::steady_clock::now() < deadline) {
        const std::size_t room = std::min(capacity - text.size(), sizeof chunk);
        const int n = socket.readAvailable(chunk, static_cast<int>(room), wait);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
        wait = presence::kSilence;
    }
    return endsTextMessage(text);
}

bool writeInt32(TcpSocket& socket, std::int32_t value, int t) {
    std::uint8_t b[4];
    le::putI32(b, value);
    return socket.write(b, 4, t) == 4;
}

}  // namespace presence_io

// A socket failure is one of the answers of an exchange: each exchange turns
// it into its result code here, and the probes act on those codes.

int aliveProbe(const PresenceContext& ctx, const std::string& address, const StopSignal* stop) {
    try {
        TcpSocket s;
        connectTo(s, address, ctx.servicePort(), kProbeConnectSeconds);
        if (stopped(stop) || !writeAll(s, presence::kAliveProbe.data(), 4) || stopped(stop))
            return 0;
        std::int32_t answer = 0;
        return readInt32(s, answer, stop) ? answer : 0;
    } catch (const SocketError&) {
        return 0;
    }
}

int infoExchange(const PresenceContext& ctx, const std::string& address, const StopSignal* stop,
                 int connectTimeout) {
    HostRecord record;
    const int result = askInfo(ctx, address, record, stop, connectTimeout);
    if (result == info_result::kDone)
        publishNotice(ctx, record, nullptr, stop);
    return result;
}

int askInfo(const PresenceContext& ctx, const std::string& address, HostRecord& answered, const StopSignal* stop,
            int connectTimeout) {
    const std::optional<HostItem> own = ctx.ownRecord();
    if (!own)
        return info_result::kNoConnection;
    TcpSocket s;
    try {
        connectTo(s, address, ctx.servicePort(), connectTimeout);
    } catch (const SocketError&) {
        return info_result::kNoConnection;
    }
    const std::string message = buildInfoMessage(*own);
    std::string answer;
    bool complete = false;
    try {
        if (stopped(stop))
            return info_result::kNoConnection;
        if (!writeAll(s, message.data(), static_cast<int>(message.size())))
            return info_result::kFailed;
        if (stopped(stop))
            return info_result::kNoConnection;
        complete = presence_io::receiveText(s, answer, presence::kAnswerMax, presence::kAnswerFirstWait, stop);
    } catch (const SocketError&) {
        return info_result::kFailed;
    }
    const std::string peer = s.peerIpText();
    s.close();
    const bool filled = !complete && answer.size() >= presence::kAnswerMax;
    if (answer.size() < 2 || filled || !isPresenceMessage(answer.data(), static_cast<int>(answer.size())))
        return info_result::kFailed;
    std::optional<HostRecord> record = readInfoMessage(TextMessage::parse(answer), peer);
    if (!record)
        return info_result::kNoIdentity;
    record->bOnlineFlag = 1;
    record->nSource = kSourceReached;
    answered = *record;
    return info_result::kDone;
}

int counterSync(const PresenceContext& ctx, HostRecord& buffer, int connectTimeout,
                const std::string& address, const StopSignal* stop) {
    TcpSocket s;
    try {
        connectTo(s, address, ctx.servicePort(), connectTimeout);
    } catch (const SocketError&) {
        buffer.bOnlineFlag = 0;
        return sync_result::kFailed;
    }
    const std::uint8_t stored = ctx.table ? ctx.table->storedCounter(address) : 0;
    const HostRecordImage own = encodeRecord(buffer);
    try {
        const SyncHeader::Image request = SyncHeader::of(buffer, presence::kSyncRequest, stored).encode();
        if (!writeAll(s, request.data(), kHeaderSize))
            return sync_result::kFailed;
    } catch (const SocketError&) {
        return sync_result::kFailed;
    }
    try {
        SyncHeader::Image image{};
        if (presence_io::readFor(s, image.data(), 4, kTimeout, stop) != 4)
            return sync_result::kBroken;
        const std::int32_t code = le::getI32(image.data());
        if (code == presence::kNotReady)
            return sync_result::kNotReady;
        if (code == 0)
            return sync_result::kUnknown;
        if (code != presence::kAccepted)
            return sync_result::kFailed;
        if (presence_io::readFor(s, image.data() + 4, kHeaderSize - 4, kTimeout, stop) != kHeaderSize - 4)
            return sync_result::kBroken;
        const SyncHeader answer = SyncHeader::decode(image);
        if (answer.heldCounter != buffer.bChangeCount && !writeAll(s, own.data(), kRecordSize))
            return sync_result::kBroken;
        if (stored == answer.ownCounter)
            return sync_result::kInSync;
        HostRecordImage peer;
        if (presence_io::readFor(s, peer.data(), kRecordSize, kTimeout, stop) != kRecordSize)
            return sync_result::kBroken;
        buffer = decodeRecord(peer);
        return sync_result::kReceived;
    } catch (const SocketError&) {
        return sync_result::kBroken;
    }
}

bool recordSwap(const PresenceContext& ctx, HostRecord& buffer, int connectTimeout,
                const std::string& address, const StopSignal* stop) {
    try {
        TcpSocket s;
        connectTo(s, address, ctx.servicePort(), connectTimeout);
        std::int32_t code = 0;
        if (!presence_io::writeInt32(s, presence::kSwapRequest, kTimeout) || !readInt32(s, code, stop) ||
            code != presence::kAccepted)
            return false;
        HostRecordImage peer;
        if (presence_io::readFor(s, peer.data(), kRecordSize, kTimeout, stop) != kRecordSize)
            return false;
        const HostRecordImage own = encodeRecord(buffer);
        if (!writeAll(s, own.data(), kRecordSize))
            return false;
        buffer = decodeRecord(peer);
        return true;
    } catch (const SocketError&) {
        return false;
    }
}

bool serviceProbe(const PresenceContext& ctx, const std::string& address, const StopSignal* stop) {
    try {
        TcpSocket s;
        connectTo(s, address, ctx.servicePort(), kProbeConnectSeconds);
        std::int32_t answer = 0;
        return presence_io::writeInt32(s, command::kProbe, timeout::kProbe) && readInt32(s, answer, stop) &&
               answer == command::kProbeAnswer;
    } catch (const SocketError&) {
        return false;
    }
}

bool publishNotice(const PresenceContext& ctx, HostRecord record, HostItem* stored,
                   const StopSignal* stop) {
    // What the network says about this very host is never taken.
    if (ctx.isOwn(record))
        return false;
    if (!record.bOnlineFlag && ctx.notices)
        return !record.cGuid.empty() && ctx.notices->push(record);
    HostRecordImage image = encodeRecord(record);
    auto giveUp = [&] {
        if (record.cGuid.empty())
            return true;
        if (stored && !(record.nSource & kSourceReached) && !ctx.isOwn(record)) {
            stored->dwLastSeen.store(tickCount());
            if (aliveProbe(ctx, record.cHostIp, stop) == presence::kAlive)
                record.nSource |= kSourceReached;
        }
        image = encodeRecord(record);
        return false;
    };
    const PublishResult r = publishUserRecord(ctx.pipeFolder, ctx.pipeName, image, kUserRecordTrailer,
                                              record.bOnlineFlag ? kPresenceNoticeRetry : kOfflineNoticeRetry, stop, giveUp);
    if (!r.sent)
        debugTrace("publish: notice %s %s not taken by the pipe after %d tries (%d)", record.cHostIp.c_str(),
                   record.bOnlineFlag ? "online" : "offline", r.attempts, r.lastError);
    return r.sent;
}

bool publishExchanged(const PresenceContext& ctx, HostRecord record, std::uint8_t storedSource,
                      HostItem* stored, const std::string& sender, const StopSignal* stop) {
    if (ctx.isOwn(record))
        return false;
    // Whatever address the record names, it is published where it came from.
    record.cHostIp = sender;
    record.nSource |= storedSource | kSourceContacted;
    HostRecordImage image = encodeRecord(record);
    auto giveUp = [&] {
        if (record.cGuid.empty())
            return true;
        if (!(record.nSource & kSourceReached) && !ctx.isOwn(record)) {
            if (stored)
                stored->dwLastSeen.store(tickCount());
            if (serviceProbe(ctx, sender, stop))
                record.nSource |= kSourceReached;
        }
        HostRecord out = record;
        if (predatesOnlineFlag(out))
            out.bOnlineFlag = 1;
        image = encodeRecord(out);
        return false;
    };
    const PublishResult r =
        publishUserRecord(ctx.pipeFolder, ctx.pipeName, image, kUserRecordTrailer, kPresenceExchangeRetry, stop, giveUp);
    if (!r.sent)
        debugTrace("publish: exchanged %s not taken by the pipe after %d tries (%d)", sender.c_str(), r.attempts,
                   r.lastError);
    return r.sent;
}

}  // namespace velumo
