#include "server/network_server.h"

#include "hosts/host_table.h"
#include "platform/debug_output.h"
#include "platform/descriptor_limit.h"

namespace velumo {

NetworkServer::NetworkServer(SettingsStore& options)
    : options_(options), fileService_(options), discovery_(options, hostTable()), hostQuery_(hostTable()) {}

NetworkServer::~NetworkServer() { stop(); }

bool NetworkServer::run(const Hooks& hooks) {
    if (started_.exchange(true)) {
        debugOutput("MainServer oreadly exisit");
        return true;
    }
    // Every connection holds a descriptor: the soft limit (often 1024) would
    // otherwise be the number of peers served at once.
    raiseOpenFileLimitToHard();
    if (hooks.messageBox)
        listener_.setMessageBox(hooks.messageBox);
    fileService_.setObserver(hooks.observer);
    startDiscovery();
    // The presence service is asked first: it claims only its own messages.
    presence_.setContext(PresenceContext{&hostTable(), &options_.isAnswer, &options_.port,
                                         discovery_.pipeFolder(), options_.pipeName()});
    // A stranger that reached us is probed back at once, ahead of the sweep.
    if (discovery_.started())
        presence_.setContactedBy([this](const std::string& address) { discovery_.probeSoon(address); });
    if (hooks.messageBox)
        presence_.setMessageBox(hooks.messageBox);
    listener_.registerService(&presence_);
    // The file service takes every connection, so it is asked last.
    listener_.registerService(&fileService_);
    if (hooks.servicesReady)
        hooks.servicesReady();

    listener_.setPort(static_cast<uint16_t>(options_.port.load()));
    // One peer at its bounds must never shut another out.
    listener_.setPeerBounds(ReceiveService::kPeerBounds);
    if (!listener_.listen()) {
        failureText_ = listener_.failureText();
        return false;
    }
    if (hooks.listening)
        hooks.listening(listener_.boundPort());
    listened_ = true;
    if (!listener_.run()) {
        failureText_ = listener_.failureText();
        return false;
    }
    return true;
}

void NetworkServer::stop() {
    stopListening();
    stopDiscovery();
}

void NetworkServer::stopListening() {
    listener_.stop();
    fileService_.stop();
}

void NetworkServer::startDiscovery() {
    std::lock_guard lock(discoveryMutex_);
    // A front end may stop before run() got this far: nothing may start then.
    if (discoveryStop_.stopping())
        return;
    // Without a host list there is no discovery this run; transfers still work.
    if (!discovery_.start())
        debugOutput("discovery not started: the host list cannot be loaded");
    // Local programs ask this instance for the hosts it knows, rather than
    // running a discovery of their own.
    if (discovery_.started())
        hostQuery_.start(discovery_.pipeFolder());
}

void NetworkServer::stopDiscovery() {
    std::lock_guard lock(discoveryMutex_);
    discoveryStop_.stop();
    hostQuery_.stop();
    discovery_.stop();
}

}  // namespace velumo
