/*
 * Starts host discovery, registers the services that answer connections, opens the port and hands
 * control to the listener, whose result run() returns. Services have to be added before run(),
 * which goes through their list once. A failed discovery is only logged, while a failed listen
 * ends the run with its text kept in failureText_.
 */
#include "server/NetworkServer.h"

#include "hosts/host_table.h"
#include "platform/debug_output.h"

namespace velumo {

NetworkServer::NetworkServer(CFtsOption& options)
    : options_(options), discovery_(options, hostTable()) {}

NetworkServer::~NetworkServer() { stop(); }

void NetworkServer::addService(ConnectionService* service) { extraServices_.push_back(service); }

bool NetworkServer::run(const Hooks& hooks) {
    // The atomic exchange lets one caller through even when two arrive together; the others get
    // true and start nothing.
    if (started_.exchange(true)) {
        debugOutput("MainServer oreadly exisit");
        return true;
    }
    if (hooks.messageBox)
        listener_.SetMessageBox(hooks.messageBox);
    // Without a host list there is no discovery this run; transfers still work.
    if (!discovery_.start())
        debugOutput("discovery not started: the host list cannot be loaded");
    // The presence service is asked first: it claims only its own messages.
    presence_.setContext(PresenceContext{&hostTable(), &options_.isAnswer, &options_.port,
                                         discovery_.pipeFolder(), options_.pipeName()});
    if (hooks.messageBox)
        presence_.setMessageBox(hooks.messageBox);
    listener_.Register(&presence_);
    for (ConnectionService* s : extraServices_)
        listener_.Register(s);
    if (hooks.uiTick)
        hooks.uiTick();

    listener_.SetPort(static_cast<uint16_t>(options_.port.load()));
    if (!listener_.Listen()) {
        failureText_ = listener_.FailureText();
        return false;
    }
    if (hooks.listening)
        hooks.listening(listener_.BoundPort());
    return listener_.Run();
}

// The presence service on the listener was given discovery's pipe folder, so the listener is told
// to stop first.
void NetworkServer::stop() {
    listener_.Stop();
    discovery_.stop();
}

}  // namespace velumo
