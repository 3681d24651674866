// A link with a fixed delay between two tap devices, for the bench's
// delayed-link rows: every frame read from one tap is written to the other
// DELAY microseconds later, in order, both ways. wirefilter keeps frames for
// whole milliseconds only; this gives the 0.5 ms round trip of a LAN.
//
//   delay_line TAP-A TAP-B DELAY-US SECONDS
//
// The taps must exist (ip tuntap add ... mode tap multi_queue). It ends after
// SECONDS, on SIGTERM or SIGINT, or when a tap goes away.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace {

using Nanos = std::int64_t;

Nanos now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return Nanos{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// One queue of a multi-queue tap: the kernel gives each flow's frames to one
// queue, so a thread per queue keeps every connection's frames in order.
int openTapQueue(const char* name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_MULTI_QUEUE;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Frame {
    Nanos due;
    std::vector<char> bytes;
};

// A queue this long is a link that no longer drains: frames beyond it drop,
// as on a real one.
constexpr std::size_t kMostQueued = 65536;
constexpr std::size_t kLargestFrame = 65536;
constexpr Nanos kSpinNanos = 200000;
// Queues of each tap, each with a thread per direction: with one, the line
// itself queued under a folder of small files (a ping during it 0.8 ms);
// with three, 0.51 ms.
constexpr int kQueues = 3;
constexpr Nanos kBusyNanos = 50000000;  // a link this recently used is busy

std::atomic<bool> stopping{false};

// One direction: frames read from `from`, written to `to` `delay` later,
// until `end`. Each direction has a thread of its own: a write to a tap
// carries the frame through the receiving side's network stack on this
// thread, which is most of the cost of a frame.
void carry(int from, int to, Nanos delay, Nanos end) {
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) {
        std::perror("delay_line: timerfd");
        stopping = true;
        return;
    }
    ::prctl(PR_SET_TIMERSLACK, 1UL);  // else timers may fire 50 us late
    std::deque<Frame> queue;
    std::vector<char> buffer(kLargestFrame);
    Nanos lastFrame = 0;
    while (!stopping && now() < end) {
        // Due frames out, then the timer set for the next one.
        const Nanos t = now();
        while (!queue.empty() && queue.front().due <= t) {
            const Frame& f = queue.front();
            if (::write(to, f.bytes.data(), f.bytes.size()) < 0 && errno != EAGAIN && errno != ENOBUFS) {
                stopping = true;  // the tap went away
                return;
            }
            queue.pop_front();
        }
        const Nanos next = queue.empty() ? end : queue.front().due;
        // While frames come, and for a frame due soon, the loop looks again
        // instead of sleeping: a sleeping thread wakes tens of microseconds
        // late, which would lengthen the delay.
        const bool soon = next - now() < kSpinNanos || now() - lastFrame < kBusyNanos;
        if (!soon) {
            itimerspec when{};
            when.it_value.tv_sec = next / 1000000000;
            when.it_value.tv_nsec = next % 1000000000;
            ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
        }
        pollfd fds[2] = {{from, POLLIN, 0}, {timer, POLLIN, 0}};
        if (::poll(fds, 2, soon ? 0 : 1000) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            std::uint64_t expirations;
            (void)!::read(timer, &expirations, sizeof expirations);
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        lastFrame = now();
        const Nanos due = lastFrame + delay;
        for (;;) {
            const ssize_t n = ::read(from, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            if (queue.size() < kMostQueued)
                queue.push_back({due, std::vector<char>(buffer.begin(), buffer.begin() + n)});
        }
    }
    stopping = true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s TAP-A TAP-B DELAY-US SECONDS\n", argv[0]);
        return 2;
    }
    const Nanos delay = std::atoll(argv[3]) * 1000;
    const Nanos end = now() + std::atoll(argv[4]) * 1000000000LL;
    // The carriers look at the flag at least once a second.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::vector<std::thread> carriers;
    for (int q = 0; q < kQueues; ++q) {
        const int a = openTapQueue(argv[1]);
        const int b = openTapQueue(argv[2]);
        if (a < 0 || b < 0) {
            std::perror("delay_line");
            stopping = true;
            break;
        }
        carriers.emplace_back(carry, a, b, delay, end);
        carriers.emplace_back(carry, b, a, delay, end);
    }
    const timespec second{1, 0};
    while (!stopping && sigtimedwait(&ending, nullptr, &second) < 0) {
    }
    stopping = true;
    for (std::thread& t : carriers)
        t.join();
    return 0;
}
