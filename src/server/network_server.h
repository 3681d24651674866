#pragma once
// The network side of one instance in its start order: the listener, the
// services behind it and discovery. Both front ends start it through this
// class so the order cannot drift apart between them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "app/settings_store.h"
#include "discovery/discovery_manager.h"
#include "discovery/presence_service.h"
#include "platform/stop_signal.h"
#include "net/tcp_listener.h"
#include "server/host_query.h"
#include "transfer/receive_service.h"

namespace velumo {

// The listener's pool holds plain sockets; the service that takes a
// connection makes of it what it needs.
using ConnectionListener = TcpListener<TcpSocket>;

class NetworkServer {
public:
    struct Hooks {
        // Runs once after the services are registered, before listening.
        std::function<void()> servicesReady;
        // Runs once the port is bound, before the first accept.
        std::function<void(uint16_t port)> listening;
        // Shows a message box requested by a network thread (text, title).
        MessageBoxHook messageBox;
        // Told of incoming transfers and text messages, on the connection
        // threads; none: they are not shown.
        TransferObserver* observer = nullptr;
    };

    explicit NetworkServer(SettingsStore& options);
    ~NetworkServer();
    NetworkServer(const NetworkServer&) = delete;
    NetworkServer& operator=(const NetworkServer&) = delete;

    // The start order; then becomes the listen loop until stop(). Returns
    // false when the listening socket could not be set up or broke down
    // later (failureText(); listened() tells which).
    bool run(const Hooks& hooks);
    // From any thread: ends run() and every wait of the services, then
    // stops discovery.
    void stop();
    // The two halves of stop(), for a front end that has more to tear down
    // in between: the listener with its services first, discovery last.
    void stopListening();
    void stopDiscovery();

    ConnectionListener& listener() { return listener_; }
    PresenceHandler<TcpSocket>& presence() { return presence_; }
    DiscoveryManager& discovery() { return discovery_; }
    ReceiveService& fileService() { return fileService_; }
    const std::string& failureText() const { return failureText_; }
    // Whether run() got as far as listening.
    bool listened() const { return listened_.load(); }

private:
    void startDiscovery();

    SettingsStore& options_;
    // Declared before the listener, so they outlive the connection threads
    // that the listener's destruction waits for.
    PresenceHandler<TcpSocket> presence_;
    ReceiveService fileService_;
    ConnectionListener listener_;
    DiscoveryManager discovery_;
    HostQueryService hostQuery_;
    // Taken by the start and the stop of discovery, so that a stop during
    // run()'s start order either comes first or finds discovery running.
    std::mutex discoveryMutex_;
    StopSignal discoveryStop_;
    std::atomic<bool> started_{false};
    std::atomic<bool> listened_{false};
    std::string failureText_;
};

}  // namespace velumo
