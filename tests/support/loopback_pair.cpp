/*
 * Connects before it accepts, all on one thread: the listening socket's backlog holds the
 * connection in the meantime, so no helper thread is needed.
 */
#include "support/loopback_pair.h"

#include <stdexcept>

namespace velumo::test {

LoopbackPair::LoopbackPair() {
    listener_.Create();
    listener_.Bind(0);
    listener_.Listen(5);
    port_ = listener_.LocalPort();
    client.Create();
    client.Connect("127.0.0.1", port_);
    if (!listener_.Accept(server)) {
        throw std::runtime_error("loopback accept failed");
    }
}

uint16_t closedLoopbackPort() {
    YSocket s;
    s.Create();
    s.Bind(0);
    return s.LocalPort();  // closed again when `s` goes
}

}  // namespace velumo::test
