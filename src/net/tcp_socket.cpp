#include "net/tcp_socket.h"

#include "platform/debug_output.h"
#include "platform/socket_errors.h"

#include <arpa/inet.h>
#include <fcntl.h>  // splice
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velumo {
namespace {

constexpr uint32_t kPeerTextFilled = 1;

// A blocking call that ran into SO_RCVTIMEO/SO_SNDTIMEO reports EAGAIN; to the
// callers that is a timed-out connection.
int ioError(int e) {
    return (e == EAGAIN || e == EWOULDBLOCK) ? sockerr::kTimedOut : e;
}

// Whether a wait for `events` would end at once (readiness, an error or an
// invalid handle alike).
bool readyNow(int handle, short events) {
    pollfd pfd{handle, events, 0};
    return ::poll(&pfd, 1, 0) > 0;
}

int pendingError(int handle) {
    int e = 0;
    socklen_t len = sizeof e;
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &e, &len) != 0) {
        return errno;
    }
    return e;
}

timeval toTimeval(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

bool setTimeouts(int handle, const timeval& tv) {
    return ::setsockopt(handle, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// A peer that vanished (no FIN, no reset) is found out after about two
// minutes of silence instead of never.
constexpr int kKeepIdleSeconds = 60;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepProbes = 6;

void keepAlive(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
}

// The deadline of the rest of a record whose first byte was waited for
// `t` seconds.
Deadline restOf(int t, const Deadline& first) {
    return t == 0 ? Deadline::inMs(TcpSocket::kPolledRestMs) : first;
}

std::string readLabel(const char* prefix, int received, int code) {
    return std::string(prefix) + "recv_size=" + std::to_string(received) + ", err=" + std::to_string(code) + " %s";
}

}  // namespace

TcpSocket::TcpSocket(int handle) : handle_(handle) {}

TcpSocket::~TcpSocket() {
    close();
}

bool TcpSocket::fail(const std::string& label, int code) {
    return fail(label, code, sockerr::text(code));
}

bool TcpSocket::fail(const std::string& label, int code, const std::string& description) {
    lastError_ = code;
    failureText_.clear();
    if (code == 0) {
        return false;
    }
    std::string text = label;
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "%s") == 0) {
        text.resize(text.size() - 2);
    }
    text += description;
    failureText_ = text;
    throw SocketError(text, code);
}

TcpSocket::WaitResult TcpSocket::waitFor(short events, const Deadline& by) {
    if (handle_ < 0) {
        errno = EBADF;
        return kWaitError;
    }
    if (held_ && (events & POLLIN) && !readyNow(handle_, POLLIN)) {
        pushHeld();  // nothing more to answer: the peer waits for it
    }
    for (;;) {
        pollfd pfd{handle_, events, 0};
        const int r = ::poll(&pfd, 1, by.msLeft());
        if (r > 0) {
            if (pfd.revents & POLLNVAL) {
                errno = EBADF;
                return kWaitError;
            }
            return kReady;  // an error or hang-up counts as ready: the next call reports it
        }
        if (r == 0) {
            return kTimeout;
        }
        if (errno != EINTR) {
            return kWaitError;
        }
    }
}

bool TcpSocket::waitReady(short events, const Deadline& by) {
    switch (waitFor(events, by)) {
    case kWaitError:
        fail("JugeTime.no.1", errno);
        return false;
    case kTimeout:
        return false;
    case kReady:
        break;
    }
    return true;
}

bool TcpSocket::resolve(const std::string& host, uint16_t port, const char* label, sockaddr_in& out) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) {
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) {
            return fail(label, errno);
        }
        return fail(label, rc, ::gai_strerror(rc));
    }
    out.sin_addr = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    ::freeaddrinfo(result);
    return true;
}

bool TcpSocket::setBlocking(bool blocking) {
    const int fl = ::fcntl(handle_, F_GETFL);
    if (fl < 0) {
        return false;
    }
    const int want = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    return want == fl || ::fcntl(handle_, F_SETFL, want) == 0;
}

void TcpSocket::fillPeerText() {
    if (!::inet_ntop(AF_INET, &peer_.sin_addr, peerText_, sizeof peerText_)) {
        peerText_[0] = '\0';
    }
    flags_ |= kPeerTextFilled;
}

bool TcpSocket::create() {
    close();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        return fail("Create.no.1:%s", errno);
    }
    handle_ = fd;
    state_ = kCreated;
    return true;
}

bool TcpSocket::connect(const std::string& host, uint16_t port) {
    sockaddr_in addr;
    if (!resolve(host, port, "Connect.no.2:%s", addr)) {
        return false;
    }
    if (::connect(handle_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return fail("Connect.no.1 2:%s", errno);
    }
    flags_ = 0;
    peer_ = addr;
    state_ += kConnected;
    return true;
}

bool TcpSocket::connectTimed(const std::string& host, uint16_t port, int t) {
    if (t <= 0) {
        return connect(host, port);
    }
    sockaddr_in addr;
    if (!resolve(host, port, "Connect.no.4:%s", addr)) {
        return false;
    }
    const timeval tv{t, 0};
    if (!setTimeouts(handle_, tv)) {
        return fail("Connect.no.1.setsockopt error:%s", errno);
    }
    if (!setBlocking(false)) {
        return fail("Connect.no.1.setmode1 error:%s", errno);
    }
    // On failure the socket goes back to blocking mode so that it stays usable
    // and closable as before.
    auto failBlocking = [this](const char* label, int code) {
        setBlocking(true);
        return fail(label, code);
    };
    if (::connect(handle_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            return failBlocking("Connect.no.1 2:%s", errno);
        }
        switch (waitFor(POLLOUT, Deadline::in(t))) {
        case kWaitError:
            return failBlocking("Connect.no.1.setmode2 error:%s", errno);
        case kTimeout:
            return failBlocking("Connect.no.1.time out:%s", sockerr::kTimedOut);
        case kReady:
            break;
        }
        if (const int e = pendingError(handle_); e != 0) {
            return failBlocking("Connect.no.4.setmode4 out:%s", e);
        }
    }
    const int on = 1;
    if (!setBlocking(true) || ::setsockopt(handle_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        return fail("Connect.no.3.setmode3 out:%s", errno);
    }
    flags_ = 0;
    peer_ = addr;
    state_ += kConnected;
    return true;
}

bool TcpSocket::beginConnect(const std::string& host, uint16_t port) {
    sockaddr_in addr;
    if (!resolve(host, port, "Connect.no.2:%s", addr)) {
        return false;
    }
    if (!setBlocking(false)) {
        return fail("Connect.no.1.setmode1 error:%s", errno);
    }
    if (::connect(handle_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        const int e = errno;
        setBlocking(true);
        return fail("Connect.no.1 2:%s", e);
    }
    peer_ = addr;
    return true;
}

bool TcpSocket::finishConnect(int ms) {
    if (handle_ < 0 || state_ != kCreated) {
        return false;
    }
    pollfd p{handle_, POLLOUT, 0};
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || pendingError(handle_) != 0 || !setBlocking(true)) {
        return false;
    }
    flags_ = 0;
    state_ += kConnected;
    return true;
}

bool TcpSocket::bind(uint16_t port) {
    const int on = 1;
    if (::setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return fail("Bind.no.1:%s", errno);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(handle_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return fail("Bind.no.1:%s", errno);
    }
    return true;
}

bool TcpSocket::listen(int backlog) {
    if (::listen(handle_, backlog) != 0) {
        return fail("Listen.no.1:%s", errno);
    }
    return true;
}

uint16_t TcpSocket::localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return 0;
    }
    return ntohs(addr.sin_port);
}

bool TcpSocket::accept(TcpSocket& target) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd;
    do {
        fd = ::accept4(handle_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail("Accept.no.1:%s", errno);
    }
    keepAlive(fd);
    target.close();
    target.handle_ = fd;
    target.peer_ = addr;
    target.state_ = kAccepted;
    target.flags_ = 0;
    target.coalesceAnswers_ = false;
    target.held_ = false;
    return true;
}

TcpSocket& TcpSocket::attach(TcpSocket& source) {
    if (&source == this) {
        return *this;
    }
    close();
    handle_ = source.handle_;
    peer_ = source.peer_;
    state_ = source.state_;
    source.state_ = kNone;
    flags_ = 0;
    fillPeerText();
    return *this;
}

int TcpSocket::read(void* buffer, int n, int t) {
    if (n <= 0) {
        return 0;
    }
    const Deadline first = Deadline::in(t);
    return readWithin(static_cast<char*>(buffer), n, first, restOf(t, first), true, nullptr);
}

int TcpSocket::read(void* buffer, int n, const Deadline& by) {
    if (n <= 0) {
        return 0;
    }
    return readWithin(static_cast<char*>(buffer), n, by, by, true, nullptr);
}

int TcpSocket::readPart(void* buffer, int n, const Deadline& by, bool* closed) {
    if (closed) {
        *closed = false;
    }
    if (n <= 0) {
        return 0;
    }
    return readWithin(static_cast<char*>(buffer), n, by, by, false, closed);
}

int TcpSocket::readWithin(char* p, int n, const Deadline& firstBy, const Deadline& restBy, bool strict,
                          bool* closed) {
    if (!waitReady(POLLIN, firstBy))
        return 0;
    int got = 0;
    while (got < n) {
        // Never blocking in recv: the deadline is kept by the poll alone,
        // whatever receive time-out the socket carries.
        const ssize_t r = ::recv(handle_, p + got, static_cast<size_t>(n - got), MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<int>(r);
            continue;
        }
        if (r == 0) {
            // The peer closed. recv reports end of data without an error even
            // when a reset follows the peer's FIN, so this is the short count.
            lastError_ = 0;
            failureText_.clear();
            if (closed) {
                *closed = true;
            }
            return got;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            const int e = errno;
            fail(readLabel("Read.no.1:", got, e), e);
            return got;
        }
        const WaitResult w = waitFor(POLLIN, got == 0 ? firstBy : restBy);
        if (w == kWaitError) {
            fail("JugeTime.no.1", errno);
            return got;
        }
        if (w == kTimeout) {
            if (strict && got > 0) {
                fail(readLabel("Read.no.1:", got, sockerr::kTimedOut), sockerr::kTimedOut);
            }
            return got;
        }
    }
    return n;
}

int TcpSocket::readIntoPipe(int pipeFd, int max, const Deadline& by) {
    if (max <= 0 || !waitReady(POLLIN, by))
        return 0;
    for (;;) {
        // Never blocks on the pipe: one full of small pieces must be emptied
        // by the caller first.
        const ssize_t r = ::splice(handle_, nullptr, pipeFd, nullptr, static_cast<size_t>(max),
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (r > 0) {
            return static_cast<int>(r);
        }
        if (r == 0) {  // the peer closed, as in Read
            lastError_ = 0;
            failureText_.clear();
            return 0;
        }
        if (errno == EAGAIN) {
            return -1;
        }
        if (errno != EINTR) {
            const int e = ioError(errno);
            fail(readLabel("Read.no.1:", 0, e), e);
            return 0;
        }
    }
}

int TcpSocket::readAvailable(void* buffer, int max, int t) {
    if (!waitReady(POLLIN, Deadline::in(t)))
        return 0;
    char* p = static_cast<char*>(buffer);
    int total = 0;
    while (total < max) {
        const ssize_t r = ::recv(handle_, p + total, static_cast<size_t>(max - total), 0);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("ReceiveTest", ioError(errno));
            break;
        }
        if (r == 0) {
            break;
        }
        total += static_cast<int>(r);
        if (total < max) {
            const WaitResult w = waitFor(POLLIN, Deadline::inMs(0));
            if (w == kWaitError) {
                fail("JugeTime.no.1", errno);
            }
            if (w != kReady) {
                break;
            }
        }
    }
    return total;
}

int TcpSocket::write(const void* buffer, int n, int t) {
    const Deadline first = Deadline::in(t);
    if (!waitReady(POLLOUT, first))
        return 0;
    const Deadline rest = restOf(t, first);
    const char* p = static_cast<const char*>(buffer);
    int waiting = 0;
    const bool more = coalesceAnswers_ && ::ioctl(handle_, FIONREAD, &waiting) == 0 && waiting > 0;
    int sent = 0;
    while (sent < n) {
        // Without a limit the send may block as before; with one, a peer that
        // stops reading cannot hold the write past it.
        const int flags = MSG_NOSIGNAL | (rest.unlimited() ? 0 : MSG_DONTWAIT) | (more ? MSG_MORE : 0);
        const ssize_t r = ::send(handle_, p + sent, static_cast<size_t>(n - sent), flags);
        if (r > 0) {
            sent += static_cast<int>(r);
            held_ = more;  // a send without MSG_MORE pushes what was held too
            continue;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !rest.unlimited()) {
            const WaitResult w = waitFor(POLLOUT, rest);
            if (w == kReady) {
                continue;
            }
            fail("Write.no.1: ", w == kTimeout ? sockerr::kTimedOut : errno);
            return sent;
        }
        fail("Write.no.1: ", r < 0 ? ioError(errno) : EPIPE);
        return sent;
    }
    return n;
}

void TcpSocket::pushHeld() {
    if (!held_) {
        return;
    }
    held_ = false;
    // Setting TCP_NODELAY sends the segments held back, at once.
    const int on = 1;
    ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool TcpSocket::close() {
    bool closed = true;
    if (state_ != kNone) {
        if (state_ > kCreated) {
            ::shutdown(handle_, SHUT_RDWR);
        }
        // Linux releases the descriptor even when close reports an error, so
        // the object must forget it either way (no second close of a number
        // that may already be reused).
        if (::close(handle_) != 0) {
            debugOutput("closesocket err");
            closed = false;
        }
    }
    state_ = kNone;
    handle_ = -1;
    held_ = false;
    failureText_.clear();
    return closed;
}

const char* TcpSocket::peerIpText() {
    if (!(flags_ & kPeerTextFilled)) {
        fillPeerText();
    }
    return peerText_;
}

bool TcpSocket::setIoTimeouts(int ms) {
    if (!setTimeouts(handle_, toTimeval(ms < 0 ? 0 : ms))) {
        return fail("SetIoTimeouts.no.1:%s", errno);
    }
    return true;
}

}  // namespace velumo
