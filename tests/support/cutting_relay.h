#pragma once
// A relay on 127.0.0.1 between a sender and a receiver that cuts one
// connection the way a failing link or a dying peer does: once `cutAfter`
// bytes went from the sender to the receiver on a connection, it forwards
// nothing more, takes every further byte from the sender until the sender
// has written its last one, then closes the receiver's side and resets the
// sender's. Every other connection is passed through untouched.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace velumo::test {

class CuttingRelay {
public:
    CuttingRelay(std::uint16_t targetPort, std::uint64_t cutAfter);
    // Listens on `socket` (a TCP socket not yet bound, e.g. one of another
    // namespace) at `address`:`port`; the receiver is still reached on
    // 127.0.0.1:`targetPort` of the test's own namespace.
    CuttingRelay(std::uint16_t targetPort, std::uint64_t cutAfter, int socket, const char* address,
                 std::uint16_t port);
    ~CuttingRelay();
    CuttingRelay(const CuttingRelay&) = delete;
    CuttingRelay& operator=(const CuttingRelay&) = delete;

    std::uint16_t port() const { return port_; }
    // Bytes the sender wrote on the cut connection, forwarded or not.
    std::uint64_t takenFromSender() const { return taken_.load(); }
    bool cut() const { return cut_.load(); }

private:
    void acceptLoop();
    void relay(int sender, int receiver);

    std::uint16_t target_;
    std::uint64_t cutAfter_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> cut_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> taken_{0};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

}  // namespace velumo::test
