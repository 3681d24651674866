#include "transfer/early_connection.h"

namespace velumo {

void EarlyConnection::begin(const std::string& address, std::uint16_t port) {
    std::lock_guard g(mutex_);
    if (waiting_)
        return;
    try {
        if (socket_.create() && socket_.beginConnect(address, port)) {
            begun_ = std::chrono::steady_clock::now();
            waiting_ = true;
            return;
        }
    } catch (const SocketError&) {
        // Nothing waits: the taker connects itself and meets the failure.
    }
    socket_.close();
}

bool EarlyConnection::takeInto(SendingSocket& target) {
    std::chrono::steady_clock::time_point begun;
    {
        std::lock_guard g(mutex_);
        if (!waiting_)
            return false;
        waiting_ = false;
        begun = begun_;
        target.adopt(socket_);
    }
    // Outside the lock: another taker finds nothing at once instead of
    // waiting for this connect.
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    const int left = kMaxAgeMs - static_cast<int>(age.count());
    if (left > 0 && target.finishConnect(left))
        return true;
    target.create();
    return false;
}

void EarlyConnection::close() {
    std::lock_guard g(mutex_);
    waiting_ = false;
    socket_.close();
}

void EarlyConnection::interrupt() { socket_.interrupt(); }

}  // namespace velumo
