#pragma once
// The presence service behind the listener: it claims the connections whose
// first bytes are a presence message, answers them, and publishes what the
// sender told about itself into the user-record pipe. It keeps no state
// between connections; the answer flag is read at every message.
#include "discovery/notice_queue.h"
#include "discovery/presence_client.h"
#include "discovery/presence_messages.h"
#include "net/connection_service.h"
#include "net/tcp_listener.h"
#include "net/tcp_socket.h"
#include "platform/stop_signal.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include "platform/translatable.h"

namespace velumo {

// Shown (without a caption) when a sender that this instance does not know
// claims to be in sync with it.
inline constexpr const char* kSpecialSignalText = VELUMO_TRANSLATABLE("Core", "发现一个特殊的用户信号,不影响使用");

// What the service sees of an accepted connection.
struct PresenceConnection {
    TcpSocket& socket;
    std::string_view firstBytes;  // what the listener has read already
    // The rest of the first bytes, then the socket (as presence_io::PartRead).
    presence_io::PartRead readBuffered;
};

// The service itself, independent of the listener's socket type.
class PresenceService {
public:
    explicit PresenceService(PresenceContext context = {});
    virtual ~PresenceService() = default;

    // Before the listener runs. Without a notice queue of the context's
    // own, the service's offline notices get one of the service's.
    void setContext(PresenceContext context);
    const PresenceContext& context() const { return context_; }
    // Must not block: the connection's thread calls it. Default: stderr.
    void setMessageBox(MessageBoxHook hook) { messageBox_ = std::move(hook); }
    // Told the address of a sender that the table does not know (or holds
    // offline: it may be another machine at that address), once its
    // connection ended. Must not block. Before the listener runs.
    void setContactedBy(std::function<void(const std::string& address)> hook) { contactedBy_ = std::move(hook); }
    // The owner's stop: every wait and loop obeys it.
    void attach(const StopSignal* stop) { stop_ = stop; }

    static bool accepts(const char* firstBytes, int count);
    // Serves one connection and closes it; a socket failure ends the
    // connection here.
    void serve(PresenceConnection& connection);

private:
    struct Sender;
    void serveText(PresenceConnection& c, const std::string& peer);
    void handleText(TcpSocket& socket, const TextMessage& m, const Sender& sender);
    void serveBinary(PresenceConnection& c, std::int32_t code, const std::string& peer);
    Sender lookUp(const std::string& peer) const;

    std::unique_ptr<NoticeQueue> notices_;
    PresenceContext context_;
    MessageBoxHook messageBox_;
    std::function<void(const std::string&)> contactedBy_;
    const StopSignal* stop_ = nullptr;
};

// The service as one of the listener's handlers, for its socket type.
template <class Sock>
class PresenceHandler final : public PresenceService, public ConnectionService<Sock> {
public:
    using PresenceService::PresenceService;

    bool setOwner(TcpListener<Sock>* listener) override {
        owner_ = listener;
        attach(listener ? &listener->stopRequest() : nullptr);
        return true;
    }
    bool accepts(const char* firstBytes, int count) override { return PresenceService::accepts(firstBytes, count); }
    void handle(PooledConnection<Sock>& record) override {
        const int count = record.count < 0 ? 0 : (record.count > kFirstBytesMax ? kFirstBytesMax : record.count);
        PresenceConnection c{record.socket, std::string_view(record.buffer, static_cast<std::size_t>(count)),
                             [&record](void* dst, int n, const Deadline& by, bool* closed) {
                                 return record.readBufferedPart(dst, n, by, closed);
                             }};
        serve(c);
    }
    TcpListener<Sock>* owner() const { return owner_; }

private:
    TcpListener<Sock>* owner_ = nullptr;
};

}  // namespace velumo
