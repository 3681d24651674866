#pragma once
// What the listener asks of a service: whether it takes a connection by its
// first bytes, and to serve it.
#include <atomic>
#include <cstdint>
#include <cstring>

namespace velumo {

template <class Sock>
class YServerListen;

// How many first bytes the listener reads before asking the services.
inline constexpr int kFirstBytesMax = 1024;

// One pooled connection, handed to the service that takes it.
template <class Sock>
struct YConnRecord {
    explicit YConnRecord(int k) : key(k) {}
    YConnRecord(const YConnRecord&) = delete;
    YConnRecord& operator=(const YConnRecord&) = delete;

    // Takes `n` bytes: first what is left of the first bytes, then the rest
    // from the socket (`t` seconds for its first byte). Returns the bytes
    // taken; fewer than `n` when the socket timed out or the peer closed.
    int ReadBuffered(void* dst, int n, int t) {
        char* out = static_cast<char*>(dst);
        int taken = 0;
        const int left = count - consumed;
        if (left > 0 && n > 0) {
            taken = left < n ? left : n;
            std::memcpy(out, buffer + consumed, static_cast<size_t>(taken));
            consumed += taken;
        }
        if (taken < n) {
            taken += socket.Read(out + taken, n - taken, t);
        }
        return taken;
    }

    const int key;                 // position in the pool
    int32_t consumed = 0;          // first bytes already taken by the service
    std::atomic<uint32_t> threadId{0};  // 0 = free
    YServerListen<Sock>* owner = nullptr;
    Sock socket;
    char buffer[kFirstBytesMax + 1] = {};
    int32_t count = 0;             // first bytes in `buffer`
};

template <class Sock>
class IServerHandle {
public:
    virtual ~IServerHandle() = default;
    // Called once at registration; true = register.
    virtual bool SetOwner(YServerListen<Sock>* listener) = 0;
    // Whether this service takes a connection that began with these bytes.
    virtual bool Accepts(const char* firstBytes, int count) = 0;
    // Serves the connection on the calling thread.
    virtual void Handle(YConnRecord<Sock>& record) = 0;
};

}  // namespace velumo
