#include "transfer/sending_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/deadline.h"
#include "platform/little_endian.h"
#include "platform/socket_errors.h"
#include "transfer/disk_file.h"
#include "transfer/protocol.h"

namespace velumo {
namespace {

// Bytes handed to the kernel per call: whole chunks, so that the stream is
// the same as chunk by chunk, but far fewer calls and progress updates.
constexpr std::uint64_t kBatch = std::uint64_t{kChunkSize} * 16;
constexpr int kSendBufferBytes = 4 << 20;
// A receiver closes the data connection once the file is stored; storing the
// last batch and renaming take far less than a chunk's time-out.
constexpr int kReceiverEndSeconds = timeout::kDataChunk;
// The receiver's close carries its acknowledgement of every byte; the queue
// is looked at a little longer only for safety.
constexpr int kAcknowledgeMs = 1000;
// The queue has no event of its own to wait on: it is looked at this often.
constexpr int kAcknowledgeLookMs = 5;
constexpr int kEndPollMs = 200;
// How often the send loop looks how much of what it wrote the peer has.
constexpr int kAcknowledgedLookMs = 100;
using namespace send_text;

// The errno in a negative stored word of our receiver; EIO for any other.
int storedErrno(std::int32_t word) { return word < 0 && word > -4096 ? -word : EIO; }

std::string notStoredText(std::int32_t word) { return std::string(kNotStored) + std::strerror(storedErrno(word)); }

bool isSocketError(int e) {
    switch (e) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNABORTED:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case EAGAIN:
        return true;
    default:
        return false;
    }
}

// Largest send buffer a program may set; asking for more is cut to it and
// also switches the kernel's own tuning off.
int systemSendBufferLimit() {
    std::ifstream in("/proc/sys/net/core/wmem_max");
    int limit = 0;
    in >> limit;
    return limit;
}

}  // namespace

void SendStop::stop(bool abort) {
    std::lock_guard lock(mutex_);
    if (abort)
        aborted_.store(true, std::memory_order_release);
    signal_.stop();
}

void SendStop::rearm() {
    std::lock_guard lock(mutex_);
    if (!aborted_.load(std::memory_order_acquire))
        signal_.reset();
}

void SendStop::reset() {
    std::lock_guard lock(mutex_);
    aborted_.store(false, std::memory_order_release);
    signal_.reset();
}

SendingSocket::~SendingSocket() {
    close();
}

bool SendingSocket::create() {
    std::lock_guard g(liveMutex_);
    liveHandle_ = -1;
    queued_.clear();
    const bool ok = RecordSocket::create();  // raises on failure
    liveHandle_ = handle();
    return ok;
}

bool SendingSocket::close() {
    std::lock_guard g(liveMutex_);
    liveHandle_ = -1;
    queued_.clear();
    return RecordSocket::close();
}

void SendingSocket::adopt(SendingSocket& source) {
    std::scoped_lock g(liveMutex_, source.liveMutex_);
    attach(source);
    source.liveHandle_ = -1;
    source.queued_.clear();
    liveHandle_ = handle();
    queued_.clear();
}

void SendingSocket::interrupt() {
    std::lock_guard g(liveMutex_);
    // Also aborts a connect still in progress.
    if (liveHandle_ >= 0)
        ::shutdown(liveHandle_, SHUT_RDWR);
}

void SendingSocket::tuneForTransfer() {
    const int on = 1;
    ::setsockopt(handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // sendfile blocks on the socket: a receiver that stops reading ends it
    // after a chunk's time-out without progress instead of never.
    const timeval stalled{timeout::kDataChunk, 0};
    ::setsockopt(handle(), SOL_SOCKET, SO_SNDTIMEO, &stalled, sizeof stalled);
    static const int limit = systemSendBufferLimit();
    if (limit >= kSendBufferBytes)
        ::setsockopt(handle(), SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
}

bool SendingSocket::command(std::int32_t code, int t) {
    if (!writeInt32(code, t))
        return false;
    std::int32_t echo = 0;
    const bool answered = readInt32(echo, t);
    if (!command::echoIsChecked(code))
        return true;
    return answered && echo == code;
}

bool SendingSocket::put(const void* data, std::size_t n, int t) {
    if (pipelining_) {
        queued_.append(static_cast<const char*>(data), n);
        return true;
    }
    return write(data, static_cast<int>(n), t) == static_cast<int>(n);
}

bool SendingSocket::requestCode(std::int32_t code, int t) {
    if (!pipelining_)
        return command(code, t);
    const Image<4> c = encodeInt32(code);
    queued_.append(reinterpret_cast<const char*>(c.data()), c.size());
    return true;
}

bool SendingSocket::flush(int t) {
    if (queued_.empty())
        return true;
    std::string bytes;
    bytes.swap(queued_);
    return write(bytes.data(), static_cast<int>(bytes.size()), t) == static_cast<int>(bytes.size());
}

bool SendingSocket::echoed(std::int32_t code, int t) {
    if (!pipelining_)
        return true;
    if (!flush(t))
        return false;
    std::int32_t echo = 0;
    const bool answered = readInt32(echo, t);
    return !command::echoIsChecked(code) || (answered && echo == code);
}

bool SendingSocket::writeChunk(const char* data, int n) {
    try {
        return write(data, n, timeout::kDataChunk) == n;
    } catch (const SocketError& e) {
        if (e.code() == sockerr::kTimedOut)
            return false;  // part of it went, then the receiver took no more
        throw;
    }
}

SendingSocket::ChunkResult SendingSocket::copyChunk(int file, std::uint64_t& offset, std::uint64_t n,
                                                    std::uint64_t& sent) {
    if (!buffer_)
        buffer_ = std::make_unique<char[]>(kChunkSize);
    for (std::uint64_t moved = 0; moved < n;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n - moved, kChunkSize));
        const ssize_t got = ::pread(file, buffer_.get(), want, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category());
        }
        if (got == 0)
            return ChunkResult::kEndOfFile;
        const int k = static_cast<int>(got);
        if (!writeChunk(buffer_.get(), k))
            return ChunkResult::kTimedOut;
        moved += static_cast<std::uint64_t>(k);
        offset += static_cast<std::uint64_t>(k);
        sent += static_cast<std::uint64_t>(k);
    }
    return ChunkResult::kSent;
}

SendingSocket::ChunkResult SendingSocket::sendChunk(int file, std::uint64_t& offset, std::uint64_t n,
                                                    std::uint64_t& sent) {
    if (!useSendfile_)
        return copyChunk(file, offset, n, sent);
    pollfd p{handle(), POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeout::kDataChunk * 1000);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return ChunkResult::kTimedOut;
    if (ready < 0)
        fail("JugeTime.no.1", errno);
    for (std::uint64_t moved = 0; moved < n;) {
        off_t at = static_cast<off_t>(offset);
        const ssize_t k = ::sendfile(handle(), file, &at, static_cast<std::size_t>(n - moved));
        if (k > 0) {
            moved += static_cast<std::uint64_t>(k);
            offset += static_cast<std::uint64_t>(k);
            sent += static_cast<std::uint64_t>(k);
            continue;
        }
        if (k == 0)
            return ChunkResult::kEndOfFile;
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e == EAGAIN)
            return ChunkResult::kTimedOut;  // the receiver took nothing for the send time-out
        if (moved == 0 && (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP)) {
            // A file the kernel cannot splice from: plain reads from here on.
            useSendfile_ = false;
            return copyChunk(file, offset, n, sent);
        }
        if (isSocketError(e))
            fail("Write.no.1: ", e);
        throw std::system_error(e, std::generic_category());
    }
    return ChunkResult::kSent;
}

void SendingSocket::noteAcknowledged(ConnectionProgress& progress, std::uint64_t sent) {
    int queued = 0;
    if (::ioctl(handle(), SIOCOUTQ, &queued) != 0 || queued < 0)
        return;
    const auto waiting = static_cast<std::uint64_t>(queued);
    progress.acknowledged.store(sent > waiting ? sent - waiting : 0);
}

bool SendingSocket::sendLoop(int file, std::uint64_t offset, std::uint64_t remaining, ConnectionProgress& progress,
                             const SendStop& stop) {
    std::uint64_t sent = 0;
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextLook = Clock::now();
    while (!stop.stopping()) {
        const std::uint64_t left = remaining - sent;
        if (left == 0)
            return true;
        const std::uint64_t n = std::min(left, kBatch);
        std::uint64_t moved = 0;
        const ChunkResult r = sendChunk(file, offset, n, moved);
        if (stop.stopping())
            break;
        sent += moved;
        progress.bytes.store(sent);
        // A look at the queue now and then, not a call for every batch.
        if (const Clock::time_point t = Clock::now(); t >= nextLook) {
            noteAcknowledged(progress, sent);
            nextLook = t + std::chrono::milliseconds(kAcknowledgedLookMs);
        }
        switch (r) {
        case ChunkResult::kTimedOut:
            message_ = n == left ? kChunkTimedOut : kLaterChunkTimedOut;
            return false;
        case ChunkResult::kEndOfFile:
            return true;  // the file is shorter than its range now
        case ChunkResult::kSent:
            if (sent == remaining)
                return true;
            break;
        }
    }
    return false;
}

bool SendingSocket::everythingAcknowledged(const SendStop& stop) {
    const Deadline until = Deadline::inMs(kAcknowledgeMs);
    while (!stop.stopping()) {
        int queued = 0;
        if (::ioctl(handle(), SIOCOUTQ, &queued) != 0)
            return false;
        if (queued == 0)
            return true;
        if (until.passed())
            return false;
        stop.wait(kAcknowledgeLookMs);
    }
    return false;
}

bool SendingSocket::awaitReceiverEnd(ConnectionProgress& progress, const SendStop& stop) {
    const Deadline until = Deadline::in(kReceiverEndSeconds);
    char sink[256];
    while (!stop.stopping()) {
        noteAcknowledged(progress, progress.bytes.load());
        if (until.passed()) {
            reason_ = {ReasonOrigin::kThisMachine, ETIMEDOUT, {}};
            message_ = kBroken;
            return false;
        }
        pollfd p{handle(), POLLIN, 0};
        const int ready = ::poll(&p, 1, std::min(kEndPollMs, until.msLeft()));
        if (ready <= 0)
            continue;
        const ssize_t k = ::recv(handle(), sink, sizeof sink, MSG_DONTWAIT);
        if (k > 0)
            continue;  // a receiver says nothing here; what it says is no end
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            reason_ = {ReasonOrigin::kThisMachine, errno, {}};
            message_ = errno == ECONNRESET || errno == EPIPE ? kReceiverDropped : kBroken;
            return false;
        }
        if (stop.stopping())
            break;  // our own shutdown, not the receiver's close
        if (everythingAcknowledged(stop)) {
            progress.acknowledged.store(progress.bytes.load());
            return true;
        }
        message_ = kBroken;
        return false;
    }
    return false;
}

bool SendingSocket::awaitStoredConfirmation(ConnectionProgress& progress, const SendStop& stop) {
    const Deadline until = Deadline::in(kReceiverEndSeconds);
    unsigned char word[4];
    std::size_t got = 0;
    while (!stop.stopping()) {
        noteAcknowledged(progress, progress.bytes.load());
        if (until.passed()) {
            reason_ = {ReasonOrigin::kThisMachine, ETIMEDOUT, {}};
            message_ = kNotConfirmed;
            return false;
        }
        pollfd p{handle(), POLLIN, 0};
        if (::poll(&p, 1, std::min(kEndPollMs, until.msLeft())) <= 0)
            continue;
        const ssize_t k = ::recv(handle(), word + got, sizeof word - got, MSG_DONTWAIT);
        if (k < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (k <= 0) {
            reason_ = k == 0 ? FailureReason{ReasonOrigin::kPeer, 0, {}} : FailureReason{ReasonOrigin::kThisMachine, errno, {}};
            message_ = k == 0 ? kNotConfirmed : errno == ECONNRESET ? kReceiverDropped
                                                                    : kBroken;
            return false;
        }
        got += static_cast<std::size_t>(k);
        if (got < sizeof word)
            continue;
        const std::int32_t value = le::getI32(word);
        if (value == command::kStored) {
            progress.acknowledged.store(progress.bytes.load());
            return true;
        }
        message_ = value < 0 ? notStoredText(value) : kNotConfirmed;
        reason_ = {ReasonOrigin::kPeer, value < 0 ? storedErrno(value) : 0, {}};
        return false;
    }
    return false;
}

bool SendingSocket::sendBlocks(const BlockHeader& header, const std::string& localPath, ConnectionProgress& progress,
                               const SendStop& stop,
                               int replyTimeout, bool headerSent) {
    message_.clear();
    reason_ = {};
    file_ = header.file;
    range_ = header.range;
    try {
        if (!headerSent && !writeRecord(header, timeout::kBlockHeader)) {
            message_ = kHeaderNotSent;
            return false;
        }
        if (stop.aborted())
            return false;
        if (header.file.size == 0)
            return true;
        BlockReply reply;
        if (!readRecord(reply, replyTimeout)) {
            message_ = kReplyNotRead;
            return false;
        }
        if (reply.status == kBlockCannotStore) {
            message_ = kCannotStore;
            reason_ = {ReasonOrigin::kPeer, 0, {}};
            return false;
        }
        if (!reply.isReady()) {
            message_ = kReplyUnknown;
            return false;
        }
    } catch (const TransferText&) {
        throw;
    } catch (const std::exception&) {
        // The client's threads report a TransferText with the step's text.
        message_ = kStepFailed;
        throw TransferText(message_);
    }
    if (stop.aborted())
        return false;

    DiskFile source;
    if (!source.open(localPath, file_flags::kSource)) {
        reason_ = {ReasonOrigin::kThisMachine, errno, {}};
        message_ = kSourceLocked;
        return false;
    }
    const std::uint64_t remaining = range_.length - range_.stored;
    progress.bytes.store(0);
    progress.acknowledged.store(0);
    progress.startOffset.store(range_.stored);

    bool ok = false;
    try {
        ok = sendLoop(source.handle(), range_.start + range_.stored, remaining, progress, stop);
        // A source that shrank leaves the receiver waiting for the rest: no
        // end of its own comes then.
        if (ok && progress.bytes.load() == remaining)
            ok = confirmation_ ? awaitStoredConfirmation(progress, stop)
                               : awaitReceiverEnd(progress, stop);
    } catch (const SocketError& e) {
        // Linux reports a reset once; the writes after it see EPIPE. Both
        // mean the receiver dropped the connection.
        const bool reset = e.code() == sockerr::kConnectionReset || e.code() == EPIPE;
        message_ = reset ? kReceiverDropped : e.what();
        reason_ = {ReasonOrigin::kThisMachine, reset ? sockerr::kConnectionReset : e.code(), {}};
        // Ours says why before it resets; its word stays readable.
        std::uint8_t word[4];
        if (reset && confirmation_ && ::recv(handle(), word, sizeof word, MSG_DONTWAIT) == sizeof word &&
            le::getI32(word) < 0) {
            message_ = notStoredText(le::getI32(word));
            reason_ = {ReasonOrigin::kPeer, storedErrno(le::getI32(word)), {}};
        }
    } catch (const std::system_error& e) {
        message_ = std::strerror(e.code().value());
        reason_ = {ReasonOrigin::kThisMachine, e.code().value(), {}};
    } catch (const std::exception&) {
        // The send answers false with its message; the client records it.
        message_ = kBroken;
    }
    if (stop.cancelled()) {
        message_ = kCancelled;
        ok = false;
    }
    return ok;
}

}  // namespace velumo
