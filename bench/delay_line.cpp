// A link between two tap devices, for the bench's delayed-link rows: every
// frame read from one tap is written to the other DELAY microseconds later,
// both ways. wirefilter keeps frames for whole milliseconds only; this gives
// the 0.5 ms round trip of a LAN, and with the options below a Wi-Fi link.
//
//   delay_line [OPTION VALUE]... TAP-A TAP-B DELAY-US SECONDS
//
// Every value, DELAY-US too, is either one for both directions or two as
// A2B/B2A (A to B, then B to A), e.g. --loss 0.5/0. Without options the line
// only delays, in order.
//   --jitter US     each frame's delay is drawn evenly from DELAY-US +- US
//                   (US <= DELAY-US). A frame never overtakes one read
//                   before it on the same queue, so a flow keeps its order,
//                   as behind Wi-Fi's link layer: a frame held longer holds
//                   up those behind it.
//   --loss PERCENT  that share of frames, drawn at random, never arrives
//   --rate MBIT     the link carries at most MBIT megabits of frame bytes a
//                   second, shared by all queues of a direction; frames wait
//                   for the link in the order they came
//   --queue-ms MS   with --rate: a frame that would wait longer than MS for
//                   the link is dropped, as from a full transmit queue
//                   (default 20)
//
// The taps must exist (ip tuntap add ... mode tap multi_queue). It ends after
// SECONDS, on SIGTERM or SIGINT, or when a tap goes away, and then prints
// on stderr what each direction carried, lost and dropped.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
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

// What one direction does to its frames, and what it did.
struct Direction {
    Nanos delay = 0;
    Nanos jitter = 0;
    double loss = 0;                 // share of frames lost, 0 to 1
    double nanosPerByte = 0;         // 0: no rate limit
    Nanos mostWait = 20000000;       // for the link, with a rate limit
    std::atomic<Nanos> linkFree{0};  // when the link has sent all it took
    std::atomic<std::uint64_t> frames{0}, lost{0}, dropped{0};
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

// When a frame of `bytes` that came at `arrival` has gone out onto the link,
// or -1 when it would wait too long for it. The queues of a direction share
// the link, so the slot is taken with a compare-exchange.
Nanos sendOnLink(Direction& d, Nanos arrival, std::size_t bytes) {
    if (d.nanosPerByte == 0)
        return arrival;
    Nanos free = d.linkFree.load(std::memory_order_relaxed);
    for (;;) {
        const Nanos start = std::max(free, arrival);
        if (start - arrival > d.mostWait)
            return -1;
        const Nanos sent = start + static_cast<Nanos>(static_cast<double>(bytes) * d.nanosPerByte);
        if (d.linkFree.compare_exchange_weak(free, sent, std::memory_order_relaxed))
            return sent;
    }
}

// One direction: frames read from `from`, written to `to` as `d` says,
// until `end`. Each direction has a thread of its own: a write to a tap
// carries the frame through the receiving side's network stack on this
// thread, which is most of the cost of a frame.
void carry(int from, int to, Direction& d, Nanos end) {
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) {
        std::perror("delay_line: timerfd");
        stopping = true;
        return;
    }
    ::prctl(PR_SET_TIMERSLACK, 1UL);  // else timers may fire 50 us late
    std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<Nanos> jitter(-d.jitter, d.jitter);
    std::uniform_real_distribution<double> chance(0, 1);
    std::deque<Frame> queue;
    std::vector<char> buffer(kLargestFrame);
    Nanos lastFrame = 0;
    Nanos lastDue = 0;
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
        for (;;) {
            const ssize_t n = ::read(from, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            d.frames.fetch_add(1, std::memory_order_relaxed);
            const Nanos sent = sendOnLink(d, lastFrame, static_cast<std::size_t>(n));
            if (sent < 0 || queue.size() >= kMostQueued) {
                d.dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // A lost frame took its time on the link all the same.
            if (d.loss > 0 && chance(random) < d.loss) {
                d.lost.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            const Nanos due = std::max(sent + d.delay + (d.jitter > 0 ? jitter(random) : 0), lastDue);
            lastDue = due;
            queue.push_back({due, std::vector<char>(buffer.begin(), buffer.begin() + n)});
        }
    }
    stopping = true;
}

// VALUE or A2B/B2A into both directions' numbers; false when it is neither.
bool parsePair(const char* text, double (&out)[2]) {
    char* rest = nullptr;
    out[0] = std::strtod(text, &rest);
    if (rest == text)
        return false;
    if (*rest == '\0') {
        out[1] = out[0];
        return true;
    }
    if (*rest != '/')
        return false;
    const char* second = rest + 1;
    out[1] = std::strtod(second, &rest);
    return rest != second && *rest == '\0';
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--jitter US] [--loss PERCENT] [--rate MBIT] [--queue-ms MS]"
                 " TAP-A TAP-B DELAY-US SECONDS\n"
                 "  (each value one for both directions, or A2B/B2A)\n",
                 self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Direction dirs[2];
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option.rfind("--", 0) != 0) {
            args.push_back(argv[i]);
            continue;
        }
        double v[2];
        if (i + 1 >= argc || !parsePair(argv[++i], v))
            return usage(argv[0]);
        for (int k = 0; k < 2; ++k) {
            if (option == "--jitter" && v[k] >= 0)
                dirs[k].jitter = static_cast<Nanos>(v[k] * 1000);
            else if (option == "--loss" && v[k] >= 0 && v[k] <= 100)
                dirs[k].loss = v[k] / 100;
            else if (option == "--rate" && v[k] > 0)
                dirs[k].nanosPerByte = 8000 / v[k];  // 8 bits at MBIT bits a microsecond
            else if (option == "--queue-ms" && v[k] >= 0)
                dirs[k].mostWait = static_cast<Nanos>(v[k] * 1e6);
            else
                return usage(argv[0]);
        }
    }
    double delay[2];
    if (args.size() != 4 || !parsePair(args[2], delay))
        return usage(argv[0]);
    for (int k = 0; k < 2; ++k) {
        dirs[k].delay = static_cast<Nanos>(delay[k] * 1000);
        if (dirs[k].delay < 0 || dirs[k].jitter > dirs[k].delay)
            return usage(argv[0]);
    }
    const Nanos end = now() + std::atoll(args[3]) * 1000000000LL;
    // The carriers look at the flag at least once a second.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    std::vector<std::thread> carriers;
    for (int q = 0; q < kQueues; ++q) {
        const int a = openTapQueue(args[0]);
        const int b = openTapQueue(args[1]);
        if (a < 0 || b < 0) {
            std::perror("delay_line");
            stopping = true;
            break;
        }
        carriers.emplace_back(carry, a, b, std::ref(dirs[0]), end);
        carriers.emplace_back(carry, b, a, std::ref(dirs[1]), end);
    }
    const timespec second{1, 0};
    while (!stopping && sigtimedwait(&ending, nullptr, &second) < 0) {
    }
    stopping = true;
    for (std::thread& t : carriers)
        t.join();
    const char* names[2] = {"A2B", "B2A"};
    for (int k = 0; k < 2; ++k)
        std::fprintf(stderr, "%s: %llu frames, %llu lost, %llu dropped\n", names[k],
                     static_cast<unsigned long long>(dirs[k].frames.load()),
                     static_cast<unsigned long long>(dirs[k].lost.load()),
                     static_cast<unsigned long long>(dirs[k].dropped.load()));
    return 0;
}
