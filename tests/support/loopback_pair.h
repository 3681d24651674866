#pragma once
// Connected TcpSocket pairs over 127.0.0.1 for tests.
#include "net/tcp_socket.h"

#include <cstdint>

namespace velumo::test {

// A listening socket on a free port, a client connected to it and the
// accepted server end.
class LoopbackPair {
public:
    LoopbackPair();
    TcpSocket client;
    TcpSocket server;
    uint16_t port() const { return port_; }

private:
    TcpSocket listener_;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (it was free a moment ago).
uint16_t closedLoopbackPort();

}  // namespace velumo::test
