/*
 * Passes TCP bytes between senders and a receiver on the loopback address and breaks one of the
 * connections on purpose. acceptLoop runs in its own thread, opens a receiver connection for each
 * accepted sender and gives the pair to a relay thread. The relay threads share cut_, which lets
 * the first connection to reach cutAfter_ bytes claim the cut, and stopping_, which ends them all.
 * The wake_ pipe gets acceptLoop out of its endless poll when the object is destroyed.
 */
#include "support/cutting_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace velumo::test {
namespace {

// The sender has written its last byte when nothing more comes for this long.
constexpr int kSenderIdleMs = 1000;
// Also how long an idle relay thread may take to notice stopping_.
constexpr int kPollMs = 100;

// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
// the test process.
bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
// end.
void resetClose(int fd) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

}  // namespace

// Port 0 lets the system pick a free port, which port() then reports.
CuttingRelay::CuttingRelay(std::uint16_t targetPort, std::uint64_t cutAfter)
    : CuttingRelay(targetPort, cutAfter, ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "127.0.0.1", 0) {}

// Takes over `socket`: the destructor closes it.
CuttingRelay::CuttingRelay(std::uint16_t targetPort, std::uint64_t cutAfter, int socket, const char* address,
                           std::uint16_t port)
    : target_(targetPort), cutAfter_(cutAfter), listener_(socket) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    const int one = 1;
    // The order counts: SO_REUSEADDR must be set before bind, and getsockname gives the chosen
    // port only after it.
    if (listener_ < 0 || ::inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("relay: no listener");
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses listener_ and wake_ at once.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

CuttingRelay::~CuttingRelay() {
    stopping_.store(true);
    (void)!::write(wake_[1], "x", 1);
    // Once this thread has ended, threads_ can no longer grow. Holding mutex_ during the joins
    // below cannot deadlock, as relay() does not take it.
    acceptThread_.join();
    std::lock_guard g(mutex_);
    for (auto& t : threads_)
        t.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void CuttingRelay::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno == EINTR)
            continue;
        // The byte is left unread, and the wake-up is looked at before any new connection.
        if (fds[1].revents)
            return;
        const int sender = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (sender < 0)
            continue;
        const int receiver = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_);
        // The sender is already connected by now, so an unreachable receiver shows up as a
        // connection that closes at once.
        if (receiver < 0 || ::connect(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(sender);
            if (receiver >= 0)
                ::close(receiver);
            continue;
        }
        std::lock_guard g(mutex_);
        threads_.emplace_back([this, sender, receiver] { relay(sender, receiver); });
    }
}

void CuttingRelay::relay(int sender, int receiver) {
    char buffer[65536];
    std::uint64_t forwarded = 0;
    bool cutting = false;
    int idleMs = 0;
    for (;;) {
        // Checked on every pass, so a steady stream of data does not keep the thread alive after
        // stopping_ is set.
        if (stopping_.load())
            break;
        // While cutting, the receiver is left out of the poll, so its answers are no longer passed
        // on.
        pollfd fds[2] = {{sender, POLLIN, 0}, {cutting ? -1 : receiver, POLLIN, 0}};
        const int ready = ::poll(fds, 2, kPollMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            // Ten empty polls of 100 ms in a row make up the 1000 ms; any byte from the sender
            // sets the count back to 0.
            if (cutting && (idleMs += kPollMs) >= kSenderIdleMs) {
                ::close(receiver);
                resetClose(sender);
                return;
            }
            continue;
        }
        if (fds[1].revents) {
            const ssize_t k = ::recv(receiver, buffer, sizeof buffer, 0);
            // The end of either side closes both; a half-closed connection is not kept going.
            if (k <= 0 || !writeAll(sender, buffer, static_cast<std::size_t>(k)))
                break;
        }
        if (fds[0].revents) {
            std::size_t want = sizeof buffer;
            // Trims the read to land exactly on the limit: with cutAfter_ 100000, a full 65536
            // bytes leave at most 34464 for the rest. Once cut_ is set the trimming stops, so
            // forwarded may pass cutAfter_ and the subtraction is no longer used.
            if (!cutting && !cut_.load() && cutAfter_ - forwarded < want)
                want = static_cast<std::size_t>(cutAfter_ - forwarded);
            const ssize_t k = ::recv(sender, buffer, want, 0);
            if (k <= 0)
                break;
            idleMs = 0;
            if (cutting) {
                taken_ += static_cast<std::uint64_t>(k);
                continue;
            }
            if (!writeAll(receiver, buffer, static_cast<std::size_t>(k)))
                break;
            forwarded += static_cast<std::uint64_t>(k);
            // Two connections may reach the limit together; exchange returns false to just one of
            // them, and the other goes on unharmed.
            if (!cut_.load() && forwarded == cutAfter_ && !cut_.exchange(true)) {
                cutting = true;
                taken_ = forwarded;
            }
        }
    }
    ::close(receiver);
    ::close(sender);
}

}  // namespace velumo::test
