#pragma once
// A connection to the peer opened ahead of its use, so that its connect
// round trip overlaps the exchange before it: the data connection while the
// control connection hands over the file's description, the next file's
// control connection while the file before it ends. Nothing is written on
// it until it is taken, so the peer sees only a connection that comes a
// little early; it must be taken within kMaxAgeMs, because a receiver closes
// a connection that stays silent for 2 s.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "transfer/sending_socket.h"

namespace velumo {

class EarlyConnection {
public:
    static constexpr int kMaxAgeMs = 1000;

    EarlyConnection() = default;
    EarlyConnection(const EarlyConnection&) = delete;
    EarlyConnection& operator=(const EarlyConnection&) = delete;

    // Starts a connect unless one is waiting already; a connect that cannot
    // start leaves nothing waiting (the taker connects itself).
    void begin(const std::string& address, std::uint16_t port);
    // Moves the waiting connection into `target` and true once it is
    // connected, in time; false otherwise, `target` then a created socket
    // (nothing is left waiting either way). Raises when no socket can be
    // created.
    bool takeInto(SendingSocket& target);
    // Closes what waits (the peer sees a connection end without a byte).
    void close();
    // From any thread: ends a connect still under way.
    void interrupt();

private:
    std::mutex mutex_;
    SendingSocket socket_;
    std::chrono::steady_clock::time_point begun_;
    bool waiting_ = false;
};

}  // namespace velumo
