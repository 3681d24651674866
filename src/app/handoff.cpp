#include "app/handoff.h"

#include "app/message_pipe.h"
#include "platform/little_endian.h"
#include "platform/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace velumo {
namespace {

constexpr int32_t kHandled = 1;
constexpr int kBacklog = 16;
// Pause after an accept that failed for lack of resources.
constexpr int kAcceptPauseMs = 100;

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

enum class Io {
    Done,
    Failed,
    Woken
};

// Waits until `fd` has `events`, the wake descriptor (-1: none) is readable,
// or the deadline passed.
Io waitFor(int fd, short events, int wakeFd, int64_t deadlineMs) {
    // poll() skips a negative descriptor, so a `wakeFd` of -1 simply never reports anything.
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        // The time left is worked out anew on each pass, so interruptions by signals do not extend
        // the deadline. Once it has passed, the timeout is 0 and poll() still checks once.
        const int timeout = static_cast<int>(std::max<int64_t>(0, deadlineMs - nowMs()));
        const int n = ::poll(fds, 2, timeout);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Io::Failed;
        // The wake is tested first, so a client that keeps sending cannot delay a stop.
        if (fds[1].revents & POLLIN)
            return Io::Woken;
        // Hang-ups and errors count as Done too; the recv() or send() that follows then reports
        // them.
        if (fds[0].revents)
            return Io::Done;
    }
}

Io readAll(int fd, void* buffer, std::size_t length, int wakeFd, int64_t deadlineMs) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        if (const Io w = waitFor(fd, POLLIN, wakeFd, deadlineMs); w != Io::Done)
            return w;
        const ssize_t n = ::recv(fd, bytes + done, length - done, MSG_DONTWAIT);
        // Readiness is only a hint. With MSG_DONTWAIT a call that finds nothing returns here and
        // waits again under the same deadline.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)  // error, or the peer went away early
            return Io::Failed;
        done += static_cast<std::size_t>(n);
    }
    return Io::Done;
}

Io writeAll(int fd, const void* data, std::size_t length, int wakeFd, int64_t deadlineMs) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < length) {
        if (const Io w = waitFor(fd, POLLOUT, wakeFd, deadlineMs); w != Io::Done)
            return w;
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could
        // end the process.
        const ssize_t n = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return Io::Failed;
        done += static_cast<std::size_t>(n);
    }
    return Io::Done;
}

}  // namespace

std::vector<uint8_t> handOffMessage(std::string_view text) {
    // The zero fill supplies the unused header words and the final zero. "abc" takes 20 + 3 + 1 =
    // 24 bytes, with 3 stored at offset 8; the terminator is not counted.
    std::vector<uint8_t> message(kHandOffHeaderSize + text.size() + 1, 0);
    le::putI32(message.data() + 8, static_cast<int32_t>(text.size()));
    std::copy(text.begin(), text.end(), message.begin() + kHandOffHeaderSize);
    return message;
}

std::string handOffSocketPath(const std::string& folder) {
    if (folder.empty())
        return {};
    std::string path = folder;
    if (path.back() != '/')
        path += '/';
    path += kMainWindowClass;
    // The strict comparison leaves room for the terminating zero: with the 108 bytes of Linux, 107
    // characters are the longest path.
    return path.size() < sizeof(sockaddr_un::sun_path) ? path : std::string();
}

// ---- sender

HandOffSender::HandOffSender(std::string folder) : folder_(std::move(folder)) {}

HandOffSender::~HandOffSender() { close(); }

void HandOffSender::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool HandOffSender::find() {
    // Drops a connection left from an earlier find(), so repeated calls do not leak descriptors.
    close();
    const std::string path = handOffSocketPath(folder_);
    if (path.empty())
        return false;
    const int fd = connectUnix(path, SOCK_STREAM);
    if (fd < 0)
        return false;
    if (!peerIsSameUser(fd)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool HandOffSender::send(std::string_view text, int timeoutMs) {
    if (fd_ < 0)
        return false;
    if (text.size() > kMaxHandOffText) {
        close();
        return false;
    }
    const std::vector<uint8_t> message = handOffMessage(text);
    const int64_t deadline = nowMs() + timeoutMs;
    uint8_t answer[kHandOffAnswerSize] = {};
    // Writing and reading share one deadline, so `timeoutMs` bounds the whole exchange, including
    // the time the handler takes.
    const bool answered = writeAll(fd_, message.data(), message.size(), -1, deadline) == Io::Done &&
                          readAll(fd_, answer, sizeof answer, -1, deadline) == Io::Done;
    close();
    return answered && le::getI32(answer) == kHandled;
}

// ---- receiver

HandOffReceiver::HandOffReceiver(std::string folder, Handler handler, Post post)
    : folder_(std::move(folder)), handler_(std::move(handler)), post_(std::move(post)) {}

HandOffReceiver::~HandOffReceiver() { stop(); }

bool HandOffReceiver::start() {
    if (running())
        return false;
    path_ = handOffSocketPath(folder_);
    if (path_.empty())
        return false;
    const int fd = newUnixSocket(SOCK_STREAM);
    if (fd < 0)
        return false;
    if (!bindReplacingStale(fd, path_, SOCK_STREAM) || ::listen(fd, kBacklog) != 0 || !socketFileIdOf(path_, pathId_)) {
        ::close(fd);
        return false;
    }
    listen_ = fd;
    stop_.reset();
    wake_.clear();
    thread_ = std::thread([this] { run(); });
    return true;
}

void HandOffReceiver::stop() {
    stop_.stop();
    wake_.signal();
    {
        std::lock_guard lock(pendingMutex_);
        if (pending_)
            pending_->set();
    }
    if (thread_.joinable())
        thread_.join();
    releaseSocket();
}

void HandOffReceiver::releaseSocket() {
    if (listen_ < 0)
        return;
    unlinkIfStill(path_, pathId_);
    ::close(listen_);
    listen_ = -1;
}

void HandOffReceiver::run() {
    while (!stop_.stopping()) {
        pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);  // stop() wakes it
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        if (fds[1].revents & POLLIN)
            break;
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pollfd w{wake_.fd(), POLLIN, 0};
                ::poll(&w, 1, kAcceptPauseMs);
            }
            continue;
        }
        try {
            serve(client);
        } catch (const std::exception&) {
            // A failing handler costs this one sender its answer, nothing
            // more: escaping, it would end the receiving thread.
        }
        ::close(client);
    }
}

void HandOffReceiver::serve(int client) {
    if (!peerIsSameUser(client))
        return;  // another user's process: not a word read
    // One deadline covers header and body, so a client that sends byte by byte cannot hold the
    // only serving thread for longer.
    const int64_t deadline = nowMs() + kHandOffReadTimeoutMs;
    uint8_t header[kHandOffHeaderSize];
    if (readAll(client, header, sizeof header, wake_.fd(), deadline) != Io::Done)
        return;
    const int32_t n = le::getI32(header + 8);
    // The sign is tested before the cast, and the limit before the allocation below, because the
    // length comes from the peer.
    if (n < 0 || static_cast<std::size_t>(n) > kMaxHandOffText)
        return;
    std::string body(static_cast<std::size_t>(n) + 1, '\0');
    if (readAll(client, body.data(), body.size(), wake_.fd(), deadline) != Io::Done)
        return;
    // Only the zero-terminated text counts.
    body.resize(std::strlen(body.c_str()));
    if (!handle(body))
        return;
    uint8_t answer[kHandOffAnswerSize];
    le::putI32(answer, kHandled);
    // The answer gets a fresh deadline, since the handler may have used up the first one.
    writeAll(client, answer, sizeof answer, wake_.fd(), nowMs() + kHandOffReadTimeoutMs);
}

bool HandOffReceiver::handle(const std::string& text) {
    if (!post_) {
        handler_(text);
        return true;
    }
    auto done = std::make_shared<Event>();
    {
        std::lock_guard lock(pendingMutex_);
        if (stop_.stopping())
            return false;
        pending_ = done;
    }
    // The task may run after this receiver is gone: it holds copies only.
    post_([handler = handler_, done, text] {
        try {
            handler(text);
        } catch (const std::exception&) {
            // The sender waits for `done` below, and the task runs on the
            // front end's loop, which must go on.
        }
        done->set();
    });
    const bool ran = done->wait(kHandOffTimeoutMs) && !stop_.stopping();
    std::lock_guard lock(pendingMutex_);
    pending_.reset();
    return ran;
}

}  // namespace velumo
