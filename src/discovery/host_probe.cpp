#include "discovery/host_probe.h"

#include "platform/debug_output.h"
#include "platform/little_endian.h"
#include "platform/socket_errors.h"

#include <cerrno>
#include <cstring>

namespace velumo {
namespace {

constexpr int kProbeAttempts = 5;

ProbeState* stateOf(ConnectionContext& c) { return static_cast<ProbeState*>(c.user); }

void finish(ConnectionContext& c, ProbeState& s, int result) {
    applyProbeResult(s, result);
    c.release();
}

void asyncStep(ConnectionContext& c, EngineWorker*);

bool next(ConnectionContext& c, bool started) {
    if (!started)
        c.release();
    return started;
}

void counterCheckStep(ConnectionContext& c, ProbeState& s) {
    switch (s.step) {
    case 0:
        s.text = buildCounterCheck(s.ownCounter(), s.heldForPeer());
        s.step = 1;
        next(c, c.send(asyncStep, s.text.data(), static_cast<std::int32_t>(s.text.size())));
        break;
    case 1:
        s.step = 2;
        next(c, c.receive(asyncStep, nullptr, 0));
        break;
    default: {
        const char first = c.bytesReceived > 0 ? c.inlineBuffer[0] : '\0';
        if (first == '1') {
            s.answer[8] = s.heldForPeer();
            s.answer[7] = s.ownCounter();
        } else if (first == '0') {
            s.answer[7] = 0;
            s.answer[8] = 0;
        } else {
            finish(c, s, probe_result::kBroken);
            break;
        }
        finish(c, s, probe_result::kChecked);
        break;
    }
    }
}

void offlineStep(ConnectionContext& c, ProbeState& s) {
    if (s.step == ProbeState::kOfflineStep) {
        s.step = ProbeState::kOfflineStep + 1;
        next(c, c.send(asyncStep, presence::kOfflineNotice.data(),
                       static_cast<std::int32_t>(presence::kOfflineNotice.size())));
    } else {
        c.release();
    }
}

void counterSyncStep(ConnectionContext& c, ProbeState& s) {
    auto* answer = reinterpret_cast<char*>(s.answer.data());
    switch (s.step) {
    case 0:
        s.step = 1;
        next(c, c.send(asyncStep, reinterpret_cast<const char*>(s.request.data()),
                       static_cast<std::int32_t>(s.request.size())));
        break;
    case 1:
        s.step = 2;
        next(c, c.receive(asyncStep, answer, 4));
        break;
    case 2: {
        const std::int32_t code = le::getI32(s.answer.data());
        if (code == presence::kNotReady) {
            finish(c, s, probe_result::kSyncNotReady);
        } else if (code == 0) {
            finish(c, s, probe_result::kSyncUnknown);
        } else if (code == presence::kAccepted) {
            s.step = 3;
            next(c, c.receive(asyncStep, answer + 4, 8));
        } else {
            finish(c, s, probe_result::kSyncFailed);
        }
        break;
    }
    case 3:
        if (s.heldByPeer() != s.ownCounter()) {
            const auto own = s.owner->presence().ownRecord();
            if (!own) {
                finish(c, s, probe_result::kBroken);
                break;
            }
            s.outRecord = encodeRecord(*own);
            s.step = 4;
            next(c, c.send(asyncStep, reinterpret_cast<const char*>(s.outRecord.data()),
                           static_cast<std::int32_t>(kHostRecordSize)));
        } else if (s.heldForPeer() == s.peerCounter()) {
            finish(c, s, probe_result::kSyncInSync);
        } else {
            s.step = 5;
            next(c, c.receive(asyncStep, reinterpret_cast<char*>(s.inRecord.data()),
                              static_cast<std::int32_t>(kHostRecordSize)));
        }
        break;
    case 4:
        if (s.heldForPeer() != s.peerCounter()) {
            s.step = 5;
            next(c, c.receive(asyncStep, reinterpret_cast<char*>(s.inRecord.data()),
                              static_cast<std::int32_t>(kHostRecordSize)));
        } else {
            // Our record went over and theirs is the one we hold: the peer
            // answered, and is in sync now. Taken as a received record, the
            // stored copy went out with the online flag it had here, and
            // an announce probe (which holds its peer offline) published a
            // live host offline.
            finish(c, s, probe_result::kSyncInSync);
        }
        break;
    default:
        s.peer = decodeRecord(s.inRecord);
        finish(c, s, probe_result::kSyncReceived);
        break;
    }
}

void asyncStep(ConnectionContext& c, EngineWorker*) {
    ProbeState* s = stateOf(c);
    if (!s || !s->owner) {
        c.release();
        return;
    }
    if (s->step >= ProbeState::kOfflineStep)
        offlineStep(c, *s);
    else if (speaksCounterSync(s->peer))
        counterSyncStep(c, *s);
    else
        counterCheckStep(c, *s);
}

// What a probe learnt, unless it names this very host: an answer that
// claims to be us changes nothing here.
void publishLearnt(ProbeOwner& owner, const HostRecord& r) {
    if (!owner.presence().isOwn(r))
        owner.publish(r, kProbeAttempts);
    else if (!r.cHostIp.empty())
        owner.ownIdentityAt(r.cHostIp);
}

void markOffline(ProbeState& s) {
    if (!s.peer.bOnlineFlag)
        return;
    s.peer.bOnlineFlag = 0;
    publishLearnt(*s.owner, s.peer);
}

}  // namespace

void ProbeState::prepare(ProbeOwner* o, const HostRecord& peerRecord, const std::string& address,
                         const HostRecord& own, std::uint8_t counter, std::int32_t firstStep) {
    owner = o;
    peer = peerRecord;
    step = firstStep;
    answer = {};
    target = address;
    text.clear();
    mayFallBack = true;
    SyncHeader h = SyncHeader::of(own, presence::kSyncRequest, peerRecord.bChangeCount);
    h.ownCounter = counter;
    request = h.encode();
}

bool speaksCounterSync(const HostRecord& peer) {
    return peer.bOnlineFlag == 0 || !takesOfflineNotice(peer);
}

bool startAsyncProbe(ConnectionContext& c) {
    ProbeState* s = stateOf(c);
    if (!s || !s->owner)
        return false;
    return c.connect(asyncStep, s->target, s->owner->presence().servicePort());
}

void applyProbeResult(ProbeState& s, int result) {
    ProbeOwner& owner = *s.owner;
    if (owner.stopping())
        return;
    debugTrace("*找到 ip:%s \n", s.target.c_str());
    if (result == probe_result::kChecked) {
        if (s.peerCounter() != s.heldForPeer() || s.heldByPeer() != s.ownCounter()) {
            infoExchange(owner.presence(), s.target, &owner.stopSignal(), kBlockingConnectSeconds);
        }
        return;
    }
    const bool wasOnline = s.peer.bOnlineFlag != 0;
    switch (result) {
    case probe_result::kSyncFailed:
        s.peer.bOnlineFlag = 0;
        break;
    case probe_result::kSyncUnknown:
        if (s.mayFallBack)
            owner.startBlockingProbe(s.target, ProbeMode::kFallback);
        return;
    case probe_result::kSyncInSync:
        s.peer.bOnlineFlag = 1;
        break;
    default:
        break;
    }
    // Nothing new, unless an offline host answered in sync: it is back.
    if (s.heldForPeer() == s.peerCounter() && (s.peer.nSource & kSourceReached) &&
        (wasOnline || !s.peer.bOnlineFlag))
        return;
    s.peer.cHostIp = s.target;
    // A bit, not a sum: adding 8 twice would set the bit above it.
    s.peer.nSource |= kSourceReached;
    publishLearnt(owner, s.peer);
}

void onProbeEvent(ConnectionContext& c, int code, EngineWorker*) {
    // A recycled context is free already: its state may be the next
    // probe's by now.
    if (code == connection_engine::kEventRecycled)
        return;
    ProbeState* s = stateOf(c);
    if (!s || !s->owner || s->owner->stopping())
        return;
    debugTrace("*找到 ip:%s \n", s->target.c_str());
    switch (code) {
    case connection_engine::kEventRefused:
        debugTrace("无vl [%d] ip:%s \n", code, s->target.c_str());
        break;
    case connection_engine::kEventTimedOut:
        debugTrace("关机 [%d] ip:%s \n", code, s->target.c_str());
        break;
    case connection_engine::kEventUnreachable:
        debugTrace("无网卡 或网段外[%d] ip:%s \n", code, s->target.c_str());
        break;
    case connection_engine::kEventPeerClosed:
    case connection_engine::kEventTransferFailed:
    case connection_engine::kEventAddressInUse:
        debugTrace("连接关闭 或没准备好[%d] ip:%s \n", code, s->target.c_str());
        if (code == connection_engine::kEventAddressInUse || c.lastError == EADDRINUSE)
            return;
        break;
    default:
        break;
    }
    // Refused is an answer: nothing listens there. A time-out or a closed
    // connection may be a passing surge: a live host gets one more try (the
    // alive probe) before it goes offline.
    if (s->peer.bOnlineFlag && code != connection_engine::kEventRefused) {
        s->owner->startBlockingProbe(s->target, ProbeMode::kAliveCheck);
        return;
    }
    markOffline(*s);
}

namespace {

// A known host that said goodbye: offline unless it still answers.
void checkAlive(ProbeOwner& owner, const std::string& target) {
    const PresenceContext& ctx = owner.presence();
    const auto stored = ctx.table ? ctx.table->copyByAddress(target) : std::nullopt;
    if (!stored || !stored->bOnlineFlag)
        return;
    const StopSignal* stop = &owner.stopSignal();
    if (aliveProbe(ctx, target, stop) == presence::kAlive || owner.stopping())
        return;
    HostRecord gone = *stored;
    gone.bOnlineFlag = 0;
    publishLearnt(owner, gone);
}

}  // namespace

void runBlockingProbe(ProbeOwner& owner, const std::string& target, ProbeMode mode) {
    if (mode == ProbeMode::kAliveCheck) {
        checkAlive(owner, target);
        return;
    }
    // No ARP step on this platform: the first and the fallback probe alike.
    const PresenceContext& ctx = owner.presence();
    const auto own = ctx.ownRecord();
    if (!own)
        return;
    HostRecord asked;  // R: nothing known but the address
    asked.cHostIp = target;
    HostRecord buffer = *own;
    buffer.cHostIp = target;
    const StopSignal* stop = &owner.stopSignal();
    const int t = kBlockingConnectSeconds;

    if (infoExchange(ctx, target, stop, t) != info_result::kFailed || owner.stopping())
        return;
    const int sync = counterSync(ctx, buffer, t, target, stop);
    bool swapped = false;
    if (sync == sync_result::kUnknown && !owner.stopping())
        swapped = recordSwap(ctx, buffer, t, target, stop);
    if (owner.stopping())
        return;
    if (sync == sync_result::kReceived) {
        buffer.nSource = kSourceReached;
        buffer.bOnlineFlag = 1;
        buffer.cHostIp = target;
        if (!sameHost(buffer, asked, AddressCheck::kCompared))
            publishLearnt(owner, buffer);
    } else if (sync == sync_result::kInSync || swapped) {
        const auto stored = ctx.table ? ctx.table->copyByAddress(target) : std::nullopt;
        if (stored && !stored->cGuid.empty() && !(stored->nSource & kSourceReached)) {
            HostRecord r = *stored;
            r.bOnlineFlag = 1;
            r.nSource |= kSourceReached;
            publishLearnt(owner, r);
        }
    }
}

}  // namespace velumo
