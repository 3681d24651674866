#pragma once
// What the window asks of the running instance, and nothing more: the
// network side's start and stop, sends to a host of the list, the views and
// events of each tick, the settings and the own identity. Session is the
// real one; the window tests give a fake of their own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/session_views.h"
#include "server/settings_change.h"

namespace velumo {

class SettingsStore;

class FrontEndSession {
public:
    struct NetworkOutcome {
        bool ok = true;
        bool listened = false;  // got as far as listening
        std::string failureText;
    };

    struct NetworkHooks {
        // On the network thread, once the services are in place, before listening.
        std::function<void()> servicesReady;
        std::function<void(std::uint16_t port)> listening;
        // A message box asked for by a network thread (text, title); it must not wait.
        std::function<void(const std::string& text, const std::string& title)> messageBox;
        // On the network thread, when the listener has ended.
        std::function<void(const NetworkOutcome&)> ended;
    };

    struct OwnIdentity {
        std::string cGuid;
        std::string eGuid;
    };

    virtual ~FrontEndSession() = default;

    // The settings given, else the process's.
    virtual SettingsStore& options() = 0;

    // The network side in its thread; false when it runs already or cannot run here.
    virtual bool startNetwork(NetworkHooks hooks) = 0;
    // The two halves of stop: the listener and its services first, discovery last.
    virtual void stopListening() = 0;
    virtual void stopDiscovery() = 0;

    // Starts a send of each path to the host of identity `hostKey`, where it
    // is now, and returns the first view of each; a path that cannot start
    // still gets one, which says why. None when the host has left.
    virtual std::vector<TransferView> send(const std::string& hostKey, const std::vector<std::string>& paths) = 0;

    // Views and events since the last poll.
    virtual SessionSnapshot poll(SessionLook look) = 0;
    // The host of identity `key` as it is now; none once it left.
    virtual std::optional<HostView> host(const std::string& key) const = 0;

    virtual SettingsOutcome applySettings(const SettingsChange& change, SettingsKept kept) = 0;
    // The own host's name in the running discovery; none while there is none.
    virtual std::optional<std::string> ownName() = 0;
    virtual std::optional<OwnIdentity> ownIdentity() const = 0;
};

}  // namespace velumo
