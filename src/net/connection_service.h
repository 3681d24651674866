#pragma once
// What the listener asks of a service: whether it takes a connection by its
// first bytes, and to serve it.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/deadline.h"

namespace velumo {

template <class Sock>
class TcpListener;

// How many first bytes the listener reads before asking the services.
inline constexpr int kFirstBytesMax = 1024;

// One pooled connection, handed to the service that takes it.
template <class Sock>
struct PooledConnection {
    explicit PooledConnection(int k) : key(k) {}
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;

    // Takes `n` bytes: first what is left of the first bytes, then the rest
    // from the socket (all within `t` seconds, as TcpSocket::Read). Returns the
    // bytes taken; fewer than `n` when the socket timed out or the peer closed.
    int readBuffered(void* dst, int n, int t) {
        const int taken = takeBuffered(dst, n);
        return taken < n ? taken + socket.read(static_cast<char*>(dst) + taken, n - taken, t) : taken;
    }
    // The same for a record that began earlier: all of it by `by`.
    int readBuffered(void* dst, int n, const Deadline& by) {
        const int taken = takeBuffered(dst, n);
        return taken < n ? taken + socket.read(static_cast<char*>(dst) + taken, n - taken, by) : taken;
    }
    // As TcpSocket::ReadPart: what came by `by`, without failing on time.
    int readBufferedPart(void* dst, int n, const Deadline& by, bool* closed = nullptr) {
        if (closed) {
            *closed = false;
        }
        const int taken = takeBuffered(dst, n);
        return taken < n ? taken + socket.readPart(static_cast<char*>(dst) + taken, n - taken, by, closed) : taken;
    }

    const int key;                      // position in the pool
    int32_t consumed = 0;               // first bytes already taken by the service
    std::atomic<uint32_t> threadId{0};  // 0 = free
    TcpListener<Sock>* owner = nullptr;
    Sock socket;
    char buffer[kFirstBytesMax + 1] = {};
    int32_t count = 0;  // first bytes in `buffer`

private:
    // Up to `n` of the first bytes not yet taken.
    int takeBuffered(void* dst, int n) {
        const int left = count - consumed;
        if (left <= 0 || n <= 0) {
            return 0;
        }
        const int taken = left < n ? left : n;
        std::memcpy(dst, buffer + consumed, static_cast<size_t>(taken));
        consumed += taken;
        return taken;
    }
};

template <class Sock>
class ConnectionService {
public:
    virtual ~ConnectionService() = default;
    // Called once at registration; true = register.
    virtual bool setOwner(TcpListener<Sock>* listener) = 0;
    // Whether this service takes a connection that began with these bytes.
    virtual bool accepts(const char* firstBytes, int count) = 0;
    // Serves the connection on the calling thread.
    virtual void handle(PooledConnection<Sock>& record) = 0;
};

}  // namespace velumo
