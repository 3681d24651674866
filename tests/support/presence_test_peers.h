#pragma once
// Peers for tests of the presence exchanges over loopback: a client that
// connects from another loopback address (so that the service sees a sender
// other than 127.0.0.1, which always names the own host), a one-connection
// server that runs a script, and a reader that tells a close from silence.
#include "net/tcp_socket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace velumo::test {

// A connection to 127.0.0.1:`port` made from `source` (any 127.x.y.z).
class SourcedClient {
public:
    SourcedClient(const std::string& source, uint16_t port);
    ~SourcedClient();
    SourcedClient(const SourcedClient&) = delete;
    SourcedClient& operator=(const SourcedClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Reads and writes with TcpSocket's time-outs.
    TcpSocket& socket() { return *socket_; }
    int fd() const { return fd_; }
    bool send(const std::string& bytes);

private:
    int fd_ = -1;
    std::optional<TcpSocket> socket_;  // does not own fd_
};

struct Received {
    std::string bytes;
    bool closed = false;  // the peer closed (rather than fell silent)
};

// Everything that arrives on `fd` until the peer closes or nothing comes for
// `silenceMs`.
Received readUntilClosed(int fd, int silenceMs);

// Accepts one connection on a free port and runs `script` on it.
class ScriptedPeer {
public:
    using Script = std::function<void(TcpSocket& connection)>;
    explicit ScriptedPeer(Script script);
    ~ScriptedPeer();  // waits for the script
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t port() const { return port_; }
    // Waits for the script to end; false after `timeoutMs`.
    bool finish(int timeoutMs = 10000);

private:
    TcpSocket listen_;
    uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace velumo::test
