/*
 * Plays the receiving end of the transfer protocol over loopback TCP for tests. One thread accepts
 * connections and gives each its own thread, which reads command codes in a loop, answers as the
 * script says and writes what it saw into that connection's record. The records, descriptors and
 * counters shared by these threads and the test are guarded by one mutex, and changes to the
 * records wake tests blocked in the wait functions. Destruction wakes all threads, joins them and
 * closes descriptors last.
 */
#include "support/fake_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "transfer/protocol.h"

namespace velumo::test {
namespace {

// TCP may hand over a record in pieces, so this loops until all n bytes are in. End of stream and
// errors both give false, and the caller then can't tell how much of the buffer was filled.
bool readExact(int fd, void* buffer, std::size_t n) {
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        // Without MSG_NOSIGNAL, writing to a sender that has already gone would raise SIGPIPE and
        // end the whole test process.
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

template <std::size_t N>
bool writeImage(int fd, const Image<N>& image) {
    return writeAll(fd, image.data(), N);
}

bool writeInt(int fd, std::int32_t v) { return writeImage(fd, encodeInt32(v)); }

}  // namespace

FakeReceiver::FakeReceiver(FakeReceiverScript script, std::uint16_t port) : script_(script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
        throw std::runtime_error("fake receiver: cannot listen");
    // With port 0 the kernel picks a free port at bind, so the real number has to be read back
    // before port() can report it.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("fake receiver: pipe2");
    // Started last, because the loop uses the listener and the wake pipe. Connects made before it
    // runs wait in the listen backlog.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeReceiver::~FakeReceiver() {
    {
        // The flags and the shutdowns share one lock, so a connection is either in fds_ already
        // and gets shut down here, or acceptLoop sees stopping_ and closes it. The lock is
        // released before the joins because the serving threads need it to finish.
        std::lock_guard g(mutex_);
        stopping_ = true;
        released_ = true;
        for (int fd : fds_)
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    // The accept thread goes first: it is the one that appends to threads_, so the loop below
    // walks a list that no longer grows.
    acceptThread_.join();
    for (std::thread& t : threads_)
        t.join();
    // Closed only after the joins, so no serving thread can touch a descriptor number that has
    // been reused. Entries of -1 were closed by serve().
    for (int fd : fds_)
        if (fd >= 0)
            ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void FakeReceiver::release() {
    {
        std::lock_guard g(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void FakeReceiver::waitForRelease() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return released_ || stopping_; });
}

// True only while the capability code is the sole code read. A connection that has sent nothing
// yet, or goes on to another command, counts as a transfer.
bool FakeReceiver::isQuestion(const ReceivedConnection& c) {
    return c.codes == std::vector<std::int32_t>{command::kCapabilities};
}

std::vector<ReceivedConnection> FakeReceiver::transfersLocked() const {
    std::vector<ReceivedConnection> out;
    for (const auto& c : connections_)
        if (!isQuestion(c))
            out.push_back(c);
    return out;
}

std::vector<ReceivedConnection> FakeReceiver::connections() const {
    std::lock_guard g(mutex_);
    return transfersLocked();
}

std::size_t FakeReceiver::questions() const {
    std::lock_guard g(mutex_);
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), isQuestion));
}

bool FakeReceiver::waitFor(const std::function<bool(const std::vector<ReceivedConnection>&)>& done,
                           int timeoutMs) {
    // `done` runs with the mutex held, on a fresh copy of the records. It must not call this
    // object's locking methods, such as connections(), or it would deadlock.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done(transfersLocked()); });
}

bool FakeReceiver::waitForBlockHeader(int timeoutMs) {
    return waitFor(
        [](const std::vector<ReceivedConnection>& all) {
            return std::any_of(all.begin(), all.end(), [](const auto& c) { return c.blockHeader.has_value(); });
        },
        timeoutMs);
}

// Connections beyond the first n must have ended too: with n = 2 and three accepted, one still
// open keeps it waiting. With n = 0 and no connection it returns true at once.
bool FakeReceiver::waitForEnded(std::size_t n, int timeoutMs) {
    return waitFor(
        [n](const std::vector<ReceivedConnection>& all) {
            return all.size() >= n && std::all_of(all.begin(), all.end(), [](const auto& c) { return c.ended; });
        },
        timeoutMs);
}

std::vector<ReceivedConnection> FakeReceiver::ofKind(std::int32_t kind) const {
    std::lock_guard g(mutex_);
    std::vector<ReceivedConnection> out;
    for (const auto& c : connections_)
        if (c.ended && c.kind() == kind)
            out.push_back(c);
    return out;
}

std::vector<ReceivedConnection> FakeReceiver::folders() const {
    std::lock_guard g(mutex_);
    std::vector<ReceivedConnection> out;
    for (const auto& c : connections_)
        if (c.ended && c.folder)
            out.push_back(c);
    return out;
}

// Takes an index, not a reference, because connections_ may reallocate when another connection is
// accepted. `f` runs under the mutex, so it must stay short and not lock again.
template <class F>
void FakeReceiver::update(std::size_t index, F&& f) {
    {
        std::lock_guard g(mutex_);
        f(connections_[index]);
    }
    changed_.notify_all();
}

void FakeReceiver::acceptLoop() {
    for (int accepted = 0;; ++accepted) {
        // With acceptLimit 2, rounds 0 and 1 listen; round 2 shuts the listener down and passes -1
        // to poll, which ignores that entry and waits for the wake pipe alone.
        const bool listening = script_.acceptLimit < 0 || accepted < script_.acceptLimit;
        if (!listening)
            ::shutdown(listener_, SHUT_RDWR);  // turns connects away
        pollfd fds[2] = {{listening ? listener_ : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Held until the thread is stored, so connections_, fds_ and threads_ grow together and
        // one index fits all three. The new thread's first update waits for this lock.
        std::lock_guard g(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        const std::size_t index = connections_.size();
        connections_.emplace_back();
        // Counted up before use, so the first event is 1 and 0 means that it has not happened.
        connections_.back().acceptedAt = ++events_;
        fds_.push_back(fd);
        threads_.emplace_back([this, fd, index] { serve(fd, index); });
    }
}

// Runs one conversation on its own thread. A failed read or write ends the loop, and every way out
// passes through the closing block that marks the record as ended.
void FakeReceiver::serve(int fd, std::size_t index) {
    auto readRecorded = [&](void* buffer, std::size_t n) {
        if (!readExact(fd, buffer, n))
            return false;
        // Recorded only once the whole piece has arrived; a record cut off halfway leaves no trace
        // in `wire`.
        update(index, [&](ReceivedConnection& c) { c.wire.append(static_cast<const char*>(buffer), n); });
        return true;
    };
    auto bytesWaiting = [&] {
        char byte;
        // Peeking leaves the byte in the socket for the next real read, and MSG_DONTWAIT keeps the
        // check from blocking when nothing is there.
        return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    };
    // Bytes written together with what was just read arrive with it.
    auto noteAhead = [&] {
        if (bytesWaiting())
            update(index, [](ReceivedConnection& c) { ++c.answersWithBytesAhead; });
    };
    bool echoedOnce = false;
    auto echo = [&](std::int32_t code) {
        if (!echoedOnce) {
            echoedOnce = true;
            if (bytesWaiting())
                update(index, [](ReceivedConnection& c) { c.sentBeforeFirstEcho = true; });
        } else {
            noteAhead();
        }
        // A badEchoFor of 5 makes code 5 come back as 1005, while other codes are echoed
        // unchanged.
        return writeInt(fd, code == script_.badEchoFor ? code + 1000 : code);
    };
    std::int32_t taskId = 0;
    bool reset = false;

    for (bool more = true; more;) {
        Image<4> codeImage;
        if (!readRecorded(codeImage.data(), 4))
            break;
        const std::int32_t code = decodeInt32(codeImage);
        // Must test for emptiness before the push, so spokeAt is stamped by the first code alone.
        update(index, [&](ReceivedConnection& c) {
            if (c.codes.empty())
                c.spokeAt = ++events_;
            c.codes.push_back(code);
        });
        switch (code) {
        case command::kHandshake: {
            Image<Handshake::kSize> image;
            if (!echo(code) || !readRecorded(image.data(), image.size())) {
                more = false;
                break;
            }
            const Handshake hs = Handshake::decode(image);
            // Recorded before any hold, so a test can wait for the handshake to show up and then
            // call release().
            update(index, [&](ReceivedConnection& c) { c.handshakes.push_back(hs); });
            if (hs.kind == kControlConnection && script_.hold == FakeReceiverScript::Hold::kControlHandshakeReply)
                waitForRelease();
            if (hs.kind == script_.refuseHandshakeKind) {
                writeImage(fd, HandshakeReply::refused().encode());
                more = false;
                break;
            }
            {
                std::lock_guard g(mutex_);
                // The counter is shared by all connections, so each accepted handshake gets its
                // own number and key: 1 with "key1", then 2 with "key2".
                taskId = nextTaskId_++;
            }
            noteAhead();
            const std::string key = "key" + std::to_string(taskId);
            update(index, [&](ReceivedConnection& c) {
                c.connectionKey = key;
                c.taskId = taskId;
            });
            more = writeImage(fd, HandshakeReply::accepted(key, taskId).encode());
            break;
        }
        case command::kControlFileInfo:
        case command::kDataFileInfo: {
            Image<FileInfoPacket::kSize> image;
            if (!echo(code) || !readRecorded(image.data(), image.size())) {
                more = false;
                break;
            }
            const FileInfoPacket info = FileInfoPacket::decode(image);
            update(index, [&](ReceivedConnection& c) { c.fileInfos.push_back(info); });
            noteAhead();
            if (code == command::kDataFileInfo) {
                // Answers with the number issued by the handshake on this same connection, or 0 if
                // there was none.
                more = writeInt(fd, taskId);
                break;
            }
            ResumeReply reply;
            RangeRecord range{0, info.file.size, 0, 1, 1};
            if (script_.stored == FakeReceiverScript::Stored::kWholeFile) {
                range.stored = info.file.size;
                reply.count = 1;
            } else if (script_.stored == FakeReceiverScript::Stored::kPart) {
                range.stored = script_.storedBytes;
                reply.count = 1;
            }
            // The range record follows only when the reply announces one; with nothing stored the
            // sender gets the reply alone.
            more = writeImage(fd, reply.encode()) && (reply.count == 0 || writeImage(fd, range.encode()));
            break;
        }
        case command::kBlock: {
            Image<BlockHeader::kSize> image;
            if (!echo(code) || !readRecorded(image.data(), image.size())) {
                more = false;
                break;
            }
            const BlockHeader header = BlockHeader::decode(image);
            update(index, [&](ReceivedConnection& c) { c.blockHeader = header; });
            more = false;  // the block ends the conversation
            // An empty file has no data to ask for, so the conversation ends here without a block
            // reply, whatever the script says about one.
            if (header.file.size == 0)
                break;
            if (script_.hold == FakeReceiverScript::Hold::kBlockReply)
                waitForRelease();
            if (script_.closeInsteadOfBlockReply)
                break;
            // cannotStore wins when both are set. Either way no file data is read afterwards.
            if (script_.cannotStore || script_.blockReply) {
                writeImage(fd, (script_.cannotStore ? BlockReply::cannotStore() : *script_.blockReply).encode());
                break;
            }
            if (!writeImage(fd, BlockReply::ready().encode()))
                break;
            // Only the missing part is expected: a range of 1000 bytes with 400 stored leaves 600
            // to read.
            std::uint64_t left = header.range.length - header.range.stored;
            std::uint64_t got = 0;
            std::vector<char> buffer(1 << 16);
            while (left > 0) {
                std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
                // Caps each read so that no byte past the limit is taken. With resetAfterBytes
                // 100000 and full reads, 65536 bytes come first, then 34464, then `want` is 0 and
                // the reset follows. If the data ends exactly at the limit, the loop finishes
                // without a reset.
                if (script_.resetAfterBytes >= 0)
                    want = static_cast<std::size_t>(
                        std::min<std::uint64_t>(want, static_cast<std::uint64_t>(script_.resetAfterBytes) - got));
                if (want == 0) {
                    reset = true;
                    break;
                }
                const ssize_t r = ::recv(fd, buffer.data(), want, 0);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    break;
                // Goes to `data`, not `wire`, and wakes waiters after each chunk, so a test can
                // act in the middle of a transfer.
                update(index, [&](ReceivedConnection& c) { c.data.append(buffer.data(), static_cast<std::size_t>(r)); });
                left -= static_cast<std::uint64_t>(r);
                got += static_cast<std::uint64_t>(r);
            }
            break;
        }
        case command::kWait:
        case command::kHaveAll:
            more = echo(code);
            break;
        case command::kFolder: {
            Image<FolderRecord::kSize> image;
            if (!echo(code) || !readRecorded(image.data(), image.size())) {
                more = false;
                break;
            }
            const FolderRecord record = FolderRecord::decode(image);
            update(index, [&](ReceivedConnection& c) { c.folder = record; });
            Image<4> status;
            // The sender answers the task number with a status of its own; folderStatus stays
            // empty if it closes instead.
            if (writeInt(fd, script_.folderTaskId) && readRecorded(status.data(), 4))
                update(index, [&](ReceivedConnection& c) { c.folderStatus = decodeInt32(status); });
            more = false;
            break;
        }
        // Gets no echo; the loop simply goes on to read the next code or the end of the stream.
        case command::kFileDone:
            break;
        default:
            // The capability question lands here too. Its code was recorded above, which is how
            // questions() finds it.
            writeInt(fd, command::kUnknownAnswer);
            more = false;
            break;
        }
    }

    std::lock_guard g(mutex_);
    if (reset || script_.closeAtEnd) {
        // A zero linger turns the close into a reset.
        if (reset) {
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(fd);
        // Close and -1 happen under one lock, so the destructor can't shut down or close a number
        // that now belongs to another socket. In the other branch the descriptor stays open until
        // the destructor.
        fds_[index] = -1;
    } else {
        ::shutdown(fd, SHUT_RDWR);
    }
    // Set after the socket is dealt with and under the same lock, so whoever sees `ended` finds a
    // record that no longer changes.
    connections_[index].ended = true;
    connections_[index].endedAt = ++events_;
    changed_.notify_all();
}

}  // namespace velumo::test
