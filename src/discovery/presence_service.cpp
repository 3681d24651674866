#include "discovery/presence_service.h"

#include "hosts/host_table.h"
#include "platform/little_endian.h"
#include "platform/tick.h"

#include <optional>

namespace velumo {
namespace {

using presence::kTimeout;
constexpr int kRecordSize = static_cast<int>(kHostRecordSize);
constexpr int kHeaderSize = static_cast<int>(presence::kSyncHeaderSize);

bool writeBytes(TcpSocket& s, const void* data, int n) { return s.write(data, n, kTimeout) == n; }

}  // namespace

// The sender as the table knows it, by the connection's peer address.
struct PresenceService::Sender {
    std::string address;
    HostItem* item = nullptr;      // the stored item; stays valid
    std::optional<HostItem> copy;  // its record, with cHostIp = address

    bool known() const { return item != nullptr; }
    std::uint8_t counter() const { return copy ? copy->bChangeCount : 0; }
    std::uint8_t source() const { return copy ? copy->nSource : 0; }
};

PresenceService::PresenceService(PresenceContext context) { setContext(std::move(context)); }

void PresenceService::setContext(PresenceContext context) {
    context_ = std::move(context);
    if (!context_.notices) {
        notices_ = std::make_unique<NoticeQueue>(context_.pipeFolder, context_.pipeName);
        context_.notices = notices_.get();
    }
}

bool PresenceService::accepts(const char* firstBytes, int count) {
    return isPresenceMessage(firstBytes, count);
}

PresenceService::Sender PresenceService::lookUp(const std::string& peer) const {
    Sender s;
    s.address = peer;
    if (!context_.table)
        return s;
    auto guard = context_.table->lock();
    s.item = context_.table->findByAddress(peer);
    if (s.item) {
        // A peer that talks to us is there: the refresh passes need not ask.
        if (s.item->dwHostId != kOwnHostId)
            s.item->dwLastSeen.store(tickCount());
        s.copy = *s.item;
        s.copy->cHostIp = peer;
    }
    return s;
}

void PresenceService::serve(PresenceConnection& c) {
    std::string peer;
    try {
        peer = c.socket.peerIpText();
        const std::int32_t code =
            leadingCode(c.firstBytes.data(), static_cast<int>(c.firstBytes.size()));
        if (code == presence::kSyncRequest || code == presence::kSwapRequest) {
            std::uint8_t taken[4];
            if (presence_io::readFor(c.readBuffered, taken, 4, kTimeout, stop_) == 4)
                serveBinary(c, code, peer);
        } else {
            serveText(c, peer);
        }
    } catch (const SocketError&) {
        // The peer went or broke the exchange: that ends its connection and
        // nothing else.
    }
    c.socket.close();
    if (contactedBy_ && !peer.empty()) {
        const Sender sender = lookUp(peer);
        if (!sender.known() || !sender.copy->bOnlineFlag)
            contactedBy_(peer);
    }
}

void PresenceService::serveText(PresenceConnection& c, const std::string& peer) {
    if (context_.answerFlag() == -1)
        return;
    const std::string_view first = c.firstBytes;
    if (first.starts_with("O:"))
        return;
    std::string text(first);
    if (!first.starts_with("_:"))
        presence_io::receiveText(c.socket, text, presence::kMessageMax, presence::kSilence, stop_);
    handleText(c.socket, TextMessage::parse(text), lookUp(peer));
}

void PresenceService::handleText(TcpSocket& socket, const TextMessage& m, const Sender& sender) {
    if (m.has("_")) {
        const std::string_view v = m.value("_");
        if (v == "1") {
            presence_io::writeInt32(socket, presence::kAlive, kTimeout);
        } else if (v == "0" && sender.known()) {
            HostRecord gone = *sender.copy;
            gone.bOnlineFlag = 0;
            publishNotice(context_, gone, nullptr, stop_);
        }
        return;
    }

    const std::string_view identity = m.value("G");
    if (!identity.empty() && m.keyCount() >= 4) {
        if (!sender.known() && context_.answerFlag() == 0 &&
            !(context_.table && context_.table->isKnown(std::nullopt, identity)))
            return;
        const std::optional<HostItem> own = context_.ownRecord();
        if (!own)
            return;
        const std::string answer = buildInfoMessage(*own);
        if (!writeBytes(socket, answer.data(), static_cast<int>(answer.size())))
            return;
        std::optional<HostRecord> record = readInfoMessage(m, sender.address);
        if (!record)
            return;
        record->nSource = static_cast<std::uint8_t>(sender.source() | kSourceContacted);
        record->bOnlineFlag = 1;
        publishNotice(context_, *record, sender.item, stop_);
        return;
    }

    if (m.has("S") && m.has("R")) {
        const std::optional<HostItem> own = context_.ownRecord();
        if (!own)
            return;
        const bool inSync = fromBase79(m.value("R")) == own->bChangeCount &&
                            fromBase79(m.value("S")) == sender.counter();
        const char answer = inSync ? '1' : '0';
        if (!writeBytes(socket, &answer, 1))
            return;
        if (sender.known() && !(sender.source() & kSourceContacted)) {
            HostRecord seen = *sender.copy;
            seen.nSource |= kSourceContacted;
            seen.bOnlineFlag = 1;
            publishNotice(context_, seen, sender.item, stop_);
        }
    }
}

void PresenceService::serveBinary(PresenceConnection& c, std::int32_t code, const std::string& peer) {
    const int answerFlag = context_.answerFlag();
    if (answerFlag == -1)
        return;
    TcpSocket& s = c.socket;
    const Sender sender = lookUp(peer);
    const std::optional<HostItem> own = context_.ownRecord();
    if (!own) {
        presence_io::writeInt32(s, presence::kNotReady, kTimeout);
        return;
    }
    const HostRecordImage ownImage = encodeRecord(*own);
    auto publish = [&](const HostRecord& r) {
        publishExchanged(context_, r, sender.source(), sender.item, peer, stop_);
    };
    // With answers for known hosts only, a stranger's record is taken only
    // when it names a host that the table holds.
    auto acceptable = [&](const HostRecord& r) {
        return sender.known() || answerFlag != 0 ||
               (context_.table && context_.table->isKnown(std::nullopt, r.cGuid));
    };
    auto receiveRecord = [&](HostRecord& r) {
        HostRecordImage image;
        if (presence_io::readFor(c.readBuffered, image.data(), kRecordSize, kTimeout, stop_) !=
            kRecordSize)
            return false;
        r = decodeRecord(image);
        return true;
    };

    if (code == presence::kSwapRequest) {
        HostRecord received;
        if (presence_io::writeInt32(s, presence::kAccepted, kTimeout) &&
            writeBytes(s, ownImage.data(), kRecordSize) && receiveRecord(received) && acceptable(received))
            publish(received);
        return;
    }

    SyncHeader::Image image{};
    le::putI32(image.data(), code);
    if (presence_io::readFor(c.readBuffered, image.data() + 4, kHeaderSize - 4, kTimeout, stop_) !=
        kHeaderSize - 4)
        return;
    const SyncHeader request = SyncHeader::decode(image);
    const SyncHeader::Image reply = SyncHeader::of(*own, presence::kAccepted, sender.counter()).encode();
    if (!writeBytes(s, reply.data(), kHeaderSize))
        return;
    std::optional<HostRecord> toPublish;
    if (request.ownCounter == sender.counter()) {
        if (!sender.known()) {
            (messageBox_ ? messageBox_ : listen_detail::defaultMessageBox)(kSpecialSignalText, "");
        } else if (!(sender.source() & kSourceContacted) &&
                   (sender.copy->bOnlineFlag || predatesOnlineFlag(*sender.copy))) {
            // Not the copy of a host we hold offline: "in sync" may then be
            // another machine at its old address whose counter happens to
            // match, and the stale copy would take the address back from
            // the newcomer's record. The discovery asks who is there.
            toPublish = *sender.copy;
        }
    } else {
        HostRecord received;
        if (!receiveRecord(received))
            return;
        if (acceptable(received))
            toPublish = received;
    }
    // The own record goes out before the publication, whose reachability
    // test may wait for a peer that drops connects: the sender waits for
    // these bytes.
    if (request.heldCounter != own->bChangeCount)
        writeBytes(s, ownImage.data(), kRecordSize);
    if (toPublish)
        publish(*toPublish);
}

}  // namespace velumo
