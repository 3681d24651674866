#include "support/loopback_pair.h"

#include <stdexcept>

namespace velumo::test {

LoopbackPair::LoopbackPair() {
    listener_.create();
    listener_.bind(0);
    listener_.listen(5);
    port_ = listener_.localPort();
    client.create();
    client.connect("127.0.0.1", port_);
    if (!listener_.accept(server)) {
        throw std::runtime_error("loopback accept failed");
    }
}

uint16_t closedLoopbackPort() {
    TcpSocket s;
    s.create();
    s.bind(0);
    return s.localPort();  // closed again when `s` goes
}

}  // namespace velumo::test
