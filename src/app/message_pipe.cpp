#include "app/message_pipe.h"

#include "platform/folders.h"
#include "platform/unix_socket.h"
#include "platform/wake_fd.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace velumo {
namespace {

constexpr int kAllAccess = MessagePipe::kAccessRead | MessagePipe::kAccessWrite;

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool peerIsSameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == ::geteuid();
}

MessagePipe::MessagePipe(std::string folder)
    : folder_(folder.empty() ? runtimeFolder() : std::move(folder)) {}

MessagePipe::~MessagePipe() {
    close();
}

std::string MessagePipe::socketPath(const std::string& folder, const std::string& name) {
    std::string used = name.substr(0, kMaxNameLength);
    // Never cut a UTF-8 sequence in half.
    if (name.size() > kMaxNameLength)
        while (!used.empty() && (static_cast<unsigned char>(name[used.size()]) & 0xC0) == 0x80)
            used.pop_back();
    if (folder.empty() || used.empty() || used == "." || used == ".." ||
        used.find('/') != std::string::npos || used.find('\0') != std::string::npos)
        return {};
    std::string path = folder;
    if (path.back() != '/')
        path += '/';
    path += used;
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return {};
    return path;
}

int64_t MessagePipe::deadlineAfter(int ms) const {
    return ms < 0 ? -1 : nowMs() + ms;
}

MessagePipe::Wait MessagePipe::waitFor(int fd, short events, int64_t deadlineMs) const {
    pollfd fds[2] = {{fd, events, 0}, {wake_ ? wake_->fd() : -1, POLLIN, 0}};
    for (;;) {
        int timeout = -1;
        if (deadlineMs >= 0)
            timeout = static_cast<int>(std::max<int64_t>(0, deadlineMs - nowMs()));
        const int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Wait::TimedOut;
        if (fds[1].revents & POLLIN)
            return Wait::Woken;
        if (fds[0].revents)
            return Wait::Ready;
        if (n == 0)
            return Wait::TimedOut;
    }
}

bool MessagePipe::create(const std::string& name, uint32_t, uint32_t) {
    if (connected_) {
        lastError_ = EISCONN;
        return false;
    }
    close();  // an earlier instance that never got its client
    const std::string path = socketPath(folder_, name);
    if (path.empty()) {
        lastError_ = EINVAL;
        return false;
    }
    int fd = newUnixSocket(SOCK_SEQPACKET);
    if (fd < 0) {
        lastError_ = errno;
        return false;
    }
    // Backlog 0 still admits one waiting client, the one accept() will take.
    if (!bindReplacingStale(fd, path, SOCK_SEQPACKET) || ::listen(fd, 0) != 0 || !socketFileIdOf(path, pathId_)) {
        lastError_ = errno;
        ::close(fd);
        return false;
    }
    listen_ = fd;
    path_ = path;
    server_ = true;
    return true;
}

bool MessagePipe::accept(int timeoutMs) {
    if (connected_ && server_)
        return true;
    if (listen_ < 0) {
        lastError_ = EBADF;
        return false;
    }
    const int64_t deadline = deadlineAfter(timeoutMs);
    for (;;) {
        switch (waitFor(listen_, POLLIN, deadline)) {
        case Wait::Ready:
            break;
        case Wait::TimedOut:
            lastError_ = ETIMEDOUT;
            return false;
        case Wait::Woken:
            lastError_ = kErrorWoken;
            return false;
        }
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)
                continue;
            lastError_ = errno;
            return false;
        }
        if (!peerIsSameUser(fd)) {
            ::close(fd);  // refused: another user's process
            continue;
        }
        conn_ = fd;
        connected_ = true;
        access_ = kAllAccess;
        releaseListener();
        return true;
    }
}

bool MessagePipe::open(const std::string& name, int access) {
    if (connected_) {
        lastError_ = EISCONN;
        return false;
    }
    close();
    const std::string path = socketPath(folder_, name);
    if (path.empty()) {
        lastError_ = EINVAL;
        return false;
    }
    int fd = connectUnix(path, SOCK_SEQPACKET);
    if (fd < 0) {
        lastError_ = errno;
        return false;
    }
    if (!peerIsSameUser(fd)) {
        ::close(fd);
        lastError_ = EACCES;
        return false;
    }
    conn_ = fd;
    server_ = false;
    connected_ = true;
    access_ = access == kAccessReadWrite ? kAllAccess : (access & kAllAccess);
    return true;
}

int MessagePipe::write(const void* data, int length, bool all) {
    lastError_ = connected_ ? 0 : ENOTCONN;
    if (!connected_ || !(access_ & kAccessWrite) || length <= 0)
        return 0;
    const int64_t deadline = deadlineAfter(ioTimeoutMs_);
    const char* bytes = static_cast<const char*>(data);
    int done = 0;
    do {
        const Wait w = waitFor(conn_, POLLOUT, deadline);
        if (w != Wait::Ready) {
            lastError_ = w == Wait::Woken ? kErrorWoken : ETIMEDOUT;
            break;
        }
        const ssize_t n = ::send(conn_, bytes + done, static_cast<std::size_t>(length - done),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) {
            lastError_ = n < 0 ? errno : EPIPE;
            break;
        }
        done += static_cast<int>(n);
    } while (all && done < length);
    if (done > 0 && !flush(deadline))
        return 0;
    return done;
}

// Waits until the peer has taken everything sent so far. A peer that goes
// away with data unread leaves ECONNRESET behind, so the loss is seen here
// and not reported as a delivered message.
bool MessagePipe::flush(int64_t deadlineMs) {
    int pauseMs = 0;
    for (;;) {
        int unread = 0;
        if (::ioctl(conn_, SIOCOUTQ, &unread) != 0) {
            lastError_ = errno;
            return false;
        }
        if (unread == 0)
            break;
        if (deadlineMs >= 0 && nowMs() >= deadlineMs) {
            lastError_ = ETIMEDOUT;
            return false;
        }
        // There is no readiness event for "all read"; back off a little.
        pauseMs = std::min(pauseMs + 1, 10);
        pollfd p{wake_ ? wake_->fd() : -1, POLLIN, 0};
        if (::poll(&p, 1, pauseMs) == 1) {
            lastError_ = kErrorWoken;
            return false;
        }
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(conn_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
        lastError_ = err;
        return false;
    }
    return true;
}

int MessagePipe::read(void* buffer, int length, bool all) {
    lastError_ = connected_ ? 0 : ENOTCONN;
    if (!connected_ || !(access_ & kAccessRead) || length <= 0)
        return 0;
    const int64_t deadline = deadlineAfter(ioTimeoutMs_);
    char* bytes = static_cast<char*>(buffer);
    int done = 0;
    do {
        const Wait w = waitFor(conn_, POLLIN, deadline);
        if (w != Wait::Ready) {
            lastError_ = w == Wait::Woken ? kErrorWoken : ETIMEDOUT;
            return 0;
        }
        const ssize_t n = ::recv(conn_, bytes + done, static_cast<std::size_t>(length - done),
                                 MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0) {
            lastError_ = errno;
            return 0;
        }
        if (n == 0)  // peer closed
            break;
        done += static_cast<int>(n);
    } while (all && done < length);
    return done;
}

void MessagePipe::releaseListener() {
    if (listen_ < 0)
        return;
    unlinkIfStill(path_, pathId_);
    ::close(listen_);
    listen_ = -1;
}

void MessagePipe::close() {
    if (conn_ >= 0) {
        if (server_)
            ::shutdown(conn_, SHUT_RDWR);
        ::close(conn_);
        conn_ = -1;
    }
    releaseListener();
    connected_ = false;
    server_ = false;
}

}  // namespace velumo
