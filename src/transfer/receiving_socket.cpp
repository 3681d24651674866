#include "transfer/receiving_socket.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/durable_folders.h"
#include "platform/group_flusher.h"
#include "platform/socket_errors.h"
#include "transfer/disk_file.h"
#include "transfer/file_stat.h"
#include "transfer/partial_file_writer.h"
#include "transfer/protocol.h"

namespace velumo {
namespace {

constexpr std::uint64_t kLargestPartialSize = std::numeric_limits<off_t>::max();

std::string collapseDoubledSlashes(std::string path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '/')
            continue;
        out += path[i];
    }
    return out;
}

// The partial file's name: the file name, a dot and the suffix. A file name
// that fits the file system but leaves no room for the suffix gives up its
// tail (never part of a character); the name is the same at every offer, so
// the next one still finds it. A name too long in itself stays as it is and
// fails when the partial file is opened.
std::string partialName(const std::string& name, const std::string& suffix) {
    const std::size_t room = NAME_MAX - 1 - std::min<std::size_t>(suffix.size(), NAME_MAX - 1);
    if (name.size() <= room || name.size() > NAME_MAX)
        return name + "." + suffix;
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut) + "." + suffix;
}

[[noreturn]] void raiseSystemError() {
    throw std::system_error(errno ? errno : EIO, std::system_category());
}

}  // namespace

void ReceivingSocket::resetTransfer() {
    message_.clear();
    targetFolder_.clear();
    fileName_.clear();
    suffix_.clear();
    tempPath_.clear();
    root_.clear();
    belowRoot_.clear();
    partialName_.clear();
    refusal_.clear();
    file_.reset();
    createdIn_ = OwnedFd();
    receiving_ = false;
    replacedExisting_ = false;
    failureErrno_ = 0;
    holdsFile_ = false;
    received_.reset();
    pending_ = nullptr;
    pendingCount_ = 0;
}

void ReceivingSocket::resetOnClose() {
    const linger abort{1, 0};
    if (handle() >= 0)
        ::setsockopt(handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void ReceivingSocket::setPending(const char* bytes, int count) {
    pending_ = count > 0 ? bytes : nullptr;
    pendingCount_ = count > 0 ? count : 0;
}

void ReceivingSocket::setTarget(const std::string& targetFolder, const std::string& fileName,
                                const std::string& suffix, const FileDescription& file,
                                const std::string& root) {
    holdsFile_ = true;
    targetFolder_ = targetFolder;
    fileName_ = fileName;
    suffix_ = suffix;
    file_ = file;
    partialName_ = partialName(fileName, suffix);
    tempPath_ = collapseDoubledSlashes(targetFolder + partialName_);
    root_ = root.empty() ? targetFolder : root;
    refusal_.clear();
    if (targetFolder.compare(0, root_.size(), root_) != 0) {
        belowRoot_.clear();
        refusal_ = std::string(kUnsafePathRefusal) + targetFolder;
        return;
    }
    belowRoot_ = targetFolder.substr(root_.size());
    if (hiddenAtTop(belowRoot_ + fileName))
        refusal_ = std::string(kUnsafePathRefusal) + fileName;
}

OwnedFd ReceivingSocket::openTargetFolder() const {
    const OwnedFd root = openFolder(root_);
    if (!root.valid())
        return OwnedFd();
    return OwnedFd(openBeneath(root.get(), belowRoot_, O_PATH | O_DIRECTORY));
}

int ReceivingSocket::takePending(void* buffer, int n) {
    if (pendingCount_ <= 0 || n <= 0)
        return 0;
    const int taken = std::min(n, pendingCount_);
    std::memcpy(buffer, pending_, static_cast<std::size_t>(taken));
    pending_ += taken;
    pendingCount_ -= taken;
    return taken;
}

int ReceivingSocket::readIn(void* buffer, int n, int t) {
    const int taken = takePending(buffer, n);
    return taken < n ? taken + read(static_cast<char*>(buffer) + taken, n - taken, t) : taken;
}

int ReceivingSocket::readIn(void* buffer, int n, const Deadline& by) {
    const int taken = takePending(buffer, n);
    return taken < n ? taken + read(static_cast<char*>(buffer) + taken, n - taken, by) : taken;
}

bool ReceivingSocket::findPartial(ResumeReply& reply, RangeRecord& range) {
    range = RangeRecord{};
    if (!file_ || !refusal_.empty())
        return false;
    const OwnedFd folder = openTargetFolder();
    if (!folder.valid())
        return false;
    // The suffix is derived from the sender's whole path, so the partial file
    // of this offer can only have been made under the temporary name; looking
    // at that name alone keeps the lookup from listing the save folder for
    // every file, which made a folder of n files cost n² directory reads.
    return readTrailer(folder.get(), reply, range);
}

bool ReceivingSocket::readTrailer(int folderFd, ResumeReply& reply, RangeRecord& range) {
    range = RangeRecord{};
    const std::uint64_t size = file_->size;
    struct stat st;
    if (::fstatat(folderFd, partialName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != size + RangeRecord::kSize)
        return false;
    DiskFile partial;
    if (!partial.openAt(folderFd, partialName_, file_flags::kSource, tempPath_))
        return false;
    // A conversation cut short a moment ago may still be writing the trailer
    // that counts its last bytes: read it once that one is done.
    if (!partial.lock(DiskFile::LockKind::kShared, kPartialLockWaitMs))
        return false;
    reply.count = 1;
    Image<RangeRecord::kSize> trailer{};
    const bool read = partial.seek(size) &&
                      partial.read(trailer.data(), trailer.size()) == static_cast<std::int64_t>(trailer.size());
    partial.close();
    range = read ? RangeRecord::decode(trailer) : RangeRecord{};
    if (read && range.length == size)
        return true;
    range = RangeRecord{};
    return false;
}

bool ReceivingSocket::receiveBlocks(Guarded<BlockHeader>& taskHeader, ConnectionProgress& progress,
                                    const Shared<std::int32_t>& parentRunFlag,
                                    const StopSignal& stop) {
    message_.clear();
    failureErrno_ = 0;
    received_.reset();
    reason_ = {};
    bool ok = false;
    DiskFile file;
    std::unique_ptr<char[]> buffer;
    try {
        buffer = std::make_unique_for_overwrite<char[]>(kReceiveBufferSize);
        ok = blockStep(file, taskHeader, progress, parentRunFlag, stop, buffer.get());
    } catch (const std::system_error& e) {
        failureErrno_ = e.code().value();
        message_ = sockerr::text(e.code().value());
        reason_ = {ReasonOrigin::kThisMachine, e.code().value(), {}};
        ok = false;
    } catch (const std::exception&) {
        // The step answers false with its message; the service records it.
        message_ = receive_text::kStepFailure;
        ok = false;
    }
    if (!stop.stopping() && parentRunFlag.load() == 0) {
        ok = false;
        if (message_.empty())
            message_ = receive_text::kCancelled;
    }
    file.close();
    buffer.reset();
    if (!ok)
        removeUnusedPartial();
    createdIn_ = OwnedFd();
    receiving_ = false;
    return ok;
}

bool ReceivingSocket::openPartial(DiskFile& file, OwnedFd& folder) {
    createdIn_ = OwnedFd();
    // One writer at a time, and no reader of the trailer while it is written.
    if (!openPartialFile(file, folder))
        return false;
    if (file.lock(DiskFile::LockKind::kExclusive, kPartialLockWaitMs))
        return true;
    file.close();
    createdIn_ = OwnedFd();
    return false;
}

bool ReceivingSocket::openPartialFile(DiskFile& file, OwnedFd& folder) {
    if (file.openAt(folder.get(), partialName_, file_flags::kPartialFile | file_flags::kCreateNew, tempPath_)) {
        struct stat st;
        if (::fstat(file.handle(), &st) == 0) {
            createdDev_ = st.st_dev;
            createdIno_ = st.st_ino;
            createdIn_ = std::move(folder);
        }
        return true;
    }
    return errno == EEXIST && file.openAt(folder.get(), partialName_, file_flags::kFinalTrim, tempPath_);
}

// Only the file this step made, and only while it is still the one there.
void ReceivingSocket::removeUnusedPartial() {
    if (!createdIn_.valid())
        return;
    struct stat st;
    if (::fstatat(createdIn_.get(), partialName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == createdDev_ && st.st_ino == createdIno_)
        ::unlinkat(createdIn_.get(), partialName_.c_str(), 0);
    createdIn_ = OwnedFd();
}

bool ReceivingSocket::blockStep(DiskFile& file, Guarded<BlockHeader>& taskHeader,
                                ConnectionProgress& progress,
                                const Shared<std::int32_t>& parentRunFlag,
                                const StopSignal& stop, char* buffer) {
    auto refuse = [&](std::string_view why) {
        try {
            writeRecord(BlockReply::cannotStore(), timeout::kBlockReplyWrite);
        } catch (const SocketError&) {
            // The refusal is the message either way; the peer may be gone.
        }
        message_ = why;
        return false;
    };

    Image<BlockHeader::kSize> image;
    if (readIn(image.data(), static_cast<int>(image.size()), timeout::kBlockHeader) !=
        static_cast<int>(image.size())) {
        message_ = receive_text::kHeaderNotRead;
        return false;
    }
    BlockHeader header = BlockHeader::decode(image);
    taskHeader.set(header);
    const std::uint64_t size = header.file.size;
    const RangeRecord& r = header.range;
    // The range must lie inside the file that the file-info packet announced,
    // or its writes would leave the partial file's layout; and the file with
    // its trailer must fit the offsets a file can have (size + 32 wraps).
    const bool fits = file_ && size == file_->size && size <= kLargestPartialSize - RangeRecord::kSize &&
                      r.stored <= r.length && r.length <= size && r.start <= size - r.length;
    if (!fits) {
        if (size == 0) {
            message_ = receive_text::kHeaderNotRead;
            return false;
        }
        return refuse(receive_text::kHeaderNotRead);
    }
    auto linkOr = [&](std::string_view otherwise, const std::string& path) {
        return isLinkInTheWay(errno) ? std::string(kLinkRefusal) + path : std::string(otherwise);
    };
    if (!refusal_.empty()) {
        message_ = refusal_;
        return size == 0 ? false : refuse(refusal_);
    }
    OwnedFd folder = openTargetFolder();
    if (!folder.valid()) {
        reason_ = {ReasonOrigin::kThisMachine, errno, {}};
        const std::string why = linkOr(receive_text::kCannotOpen, targetFolder_);
        message_ = why;
        return size == 0 ? false : refuse(why);
    }
    if (size == 0)
        return file.openAt(folder.get(), partialName_, file_flags::kPartialFile, tempPath_);

    // A link at the final name would be neither replaced nor followed: the
    // file could never be finished, so no data is taken for it.
    struct stat st;
    if (::fstatat(folder.get(), fileName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return refuse(std::string(kLinkRefusal) + targetFolder_ + fileName_);
    // Announced sizes are the peer's word: what the file system cannot hold
    // is refused before a sparse file of that size exists. A partial file
    // already there counts with what it holds.
    std::uint64_t held = 0;
    if (::fstatat(folder.get(), partialName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        held = static_cast<std::uint64_t>(st.st_blocks) * 512;
    struct statvfs vfs;
    if (::fstatvfs(folder.get(), &vfs) == 0) {
        const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        if (size + RangeRecord::kSize > available + held) {
            failureErrno_ = ENOSPC;
            return refuse(receive_text::kNoSpace);
        }
    }
    if (!openPartial(file, folder)) {
        reason_ = {ReasonOrigin::kThisMachine, errno, {}};
        return refuse(linkOr(receive_text::kCannotOpen, tempPath_));
    }
    // A file made just now holds nothing yet: a range that says otherwise
    // would be finished from bytes that never came.
    if (createdIn_.valid() && r.stored != 0)
        return refuse(receive_text::kHeaderNotRead);
    // No sync here: the trailer is still zero, so a crash leaves a file that
    // no lookup takes for a partial one, and the sender waits for the block
    // reply behind a sync (a few ms per file on a disk). The data goes to
    // disk as it comes; the trailer only ever counts what is there.
    if (file.size() != static_cast<std::int64_t>(size + RangeRecord::kSize)) {
        if (!file.seek(size + RangeRecord::kSize) || !file.setEnd())
            raiseSystemError();
    }
    if (stop.stopping())
        return false;
    receiving_ = true;
    if (parentRunFlag.load() == 0)
        return false;
    bool replied = false;
    try {
        replied = writeRecord(BlockReply::ready(), timeout::kBlockReplyWrite);
    } catch (const SocketError&) {
        // Not replied: told below.
    }
    if (!replied) {
        message_ = receive_text::kReplyNotSent;
        return false;
    }
    return receiveRange(file, header, taskHeader, progress, parentRunFlag, stop, buffer);
}

namespace {

// Both ends of a pipe between the socket and the file, closed with it.
struct SplicePipe {
    int read = -1;
    int write = -1;
    int capacity = 0;
    // A pipe as large as a batch needs fewer turns; the default one works
    // too. None (read < 0) when a pipe cannot be had or holds less than a
    // chunk.
    explicit SplicePipe(bool wanted) {
        int fds[2];
        if (!wanted || ::pipe2(fds, O_CLOEXEC) != 0)
            return;
        read = fds[0];
        write = fds[1];
        ::fcntl(write, F_SETPIPE_SZ, static_cast<int>(PartialFileWriter::kBatchThreshold) + 1);
        capacity = ::fcntl(write, F_GETPIPE_SZ);
        if (capacity < kChunkSize)
            close();
    }
    ~SplicePipe() { close(); }
    SplicePipe(const SplicePipe&) = delete;
    SplicePipe& operator=(const SplicePipe&) = delete;

    bool open() const { return read >= 0; }
    void close() {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
        read = write = -1;
    }
};

}  // namespace

bool ReceivingSocket::receiveRange(DiskFile& file, const BlockHeader& header, Guarded<BlockHeader>& taskHeader,
                                   ConnectionProgress& progress,
                                   const Shared<std::int32_t>& parentRunFlag,
                                   const StopSignal& stop, char* buffer) {
    const std::uint64_t remaining = header.range.length - header.range.stored;
    PartialFileWriter writer(file, header.file.size, header.range, createdIn_);
    // Large ranges go from the socket to the file without a copy through the
    // buffer; the bytes read ahead still go through it.
    SplicePipe pipe(remaining >= kSpliceMinimum);
    int buffered = 0;  // received into `buffer`, not yet in the file
    int inPipe = 0;    // received into the pipe, not yet in the file

    // Staged bytes into the file, in the order they came: only one of the
    // two holds bytes at a time.
    auto store = [&]() -> bool {
        if (inPipe > 0 && !writer.appendFromPipe(pipe.read, static_cast<std::size_t>(inPipe)))
            return false;
        inPipe = 0;
        if (buffered > 0 && !writer.append(buffer, static_cast<std::size_t>(buffered)))
            return false;
        buffered = 0;
        return true;
    };
    // One chunk; how much of it came (less: the peer closed or the time ran
    // out), -1 when staged bytes could not be stored.
    auto receiveChunk = [&](int chunk) -> int {
        const bool viaBuffer = !pipe.open() || hasPending();
        if ((viaBuffer ? inPipe : buffered) > 0 && !store())
            return -1;
        if (viaBuffer) {
            const int n = readIn(buffer + buffered, chunk, timeout::kDataChunk);
            buffered += std::max(n, 0);
            return n;
        }
        if (inPipe + chunk > pipe.capacity && !store())
            return -1;
        const Deadline chunkBy = Deadline::in(timeout::kDataChunk);  // for the whole chunk
        int got = 0;
        while (got < chunk) {
            const int n = readIntoPipe(pipe.write, chunk - got, chunkBy);
            if (n < 0) {  // the pipe is full of small pieces
                if (!store())
                    return -1;
                continue;
            }
            if (n == 0)
                break;
            got += n;
            inPipe += n;
        }
        return got;
    };
    std::uint64_t sinceBatch = 0;
    // Data first, then the count, then (when due) the trailer.
    auto commit = [&]() -> bool {
        if (!store() || !writer.commitBatch(false)) {
            failureErrno_ = errno;
            message_ = sockerr::text(errno);
            return false;
        }
        sinceBatch = 0;
        taskHeader.with([&](BlockHeader& h) { h.range.stored = writer.range().stored; });
        return true;
    };

    try {
        progress.bytes.store(0);
        progress.startOffset.store(header.range.stored);
        setIoTimeouts(kDataIoTimeoutMs);
        // Counted in whole chunks: a chunk cut short counts none of its bytes.
        std::uint64_t received = 0;
        while (received < remaining) {
            if (stop.stopping())
                return false;
            const int chunk = static_cast<int>(std::min<std::uint64_t>(remaining - received, kChunkSize));
            const int got = receiveChunk(chunk);
            if (got < 0) {
                failureErrno_ = errno;
                message_ = sockerr::text(errno);
                return false;
            }
            if (got < chunk) {
                message_ = receive_text::kChunkTimedOut;
                return false;
            }
            if (stop.stopping() || parentRunFlag.load() == 0)
                return false;
            received += static_cast<std::uint64_t>(chunk);
            sinceBatch += static_cast<std::uint64_t>(chunk);
            progress.bytes.store(received);
            if ((sinceBatch > PartialFileWriter::kBatchThreshold || chunk < kChunkSize) && received < remaining &&
                !commit())
                return false;
        }
        // The whole range is here: the finishing step flushes a small last
        // part once, with the trim, instead of a flush for the last trailer
        // and another one.
        if (!store() || !writer.commitLast()) {
            failureErrno_ = errno;
            message_ = sockerr::text(errno);
            return false;
        }
        taskHeader.with([&](BlockHeader& h) { h.range.stored = writer.range().stored; });
        received_ = writer.range();
        return true;
    } catch (const SocketError& e) {
        if (parentRunFlag.load() != 0)
            message_ = e.what();
    } catch (const std::exception&) {
        // A failed write ends the range; the stored count keeps what is safe.
        if (parentRunFlag.load() != 0)
            message_ = receive_text::kLoopFailure;
    }
    return false;
}

bool ReceivingSocket::finish(TransferRecord& task, const SaveSettings& settings,
                             std::string_view hostName, const StopSignal& stop, bool overwrite) {
    replacedExisting_ = false;
    failureErrno_ = 0;
    if (!file_)
        return false;
    if (!refusal_.empty()) {
        message_ = refusal_;
        return false;
    }
    const OwnedFd folder = openTargetFolder();
    if (!folder.valid()) {
        message_ = isLinkInTheWay(errno) ? std::string(kLinkRefusal) + targetFolder_
                                         : sockerr::text(errno);
        return false;
    }
    const std::uint64_t size = file_->size;
    // The file that is moved is the one to check: no search of the folder,
    // which would cost a listing of every file received into it so far.
    // A range just received is whole in memory: its last batch is not in the
    // trailer yet, which keeps the count that is on disk.
    ResumeReply reply;
    RangeRecord onDisk;
    readTrailer(folder.get(), reply, onDisk);
    const RangeRecord range = received_ ? *received_ : onDisk;
    received_.reset();
    task.rangeRecord.set(range);
    if (size != 0 && range.stored != size)
        return false;
    TransferRecord* parent = task.parentTask.load();
    TransferRecord& owner = parent ? *parent : task;
    auto failed = [&] {
        failureErrno_ = errno ? errno : EIO;
        message_ = sockerr::text(failureErrno_);
        return false;
    };
    const timespec times[2] = {fromFileTime(file_->lastAccessTime), fromFileTime(file_->lastWriteTime)};
    GroupFlusher& flusher = GroupFlusher::forReceivedFiles();

    // The file is whole on disk (its bytes, length and times) before it has
    // its name, and its name is on disk before it counts as stored: a crash
    // at any point leaves either the partial file or the finished one, never
    // a final name over a partial file.
    DiskFile final;
    if (size == 0) {
        const CheckedPath chosen =
            finalName(settings, folder.get(), targetFolder_, fileName_, overwrite, hostName, &replacedExisting_);
        if (!chosen.ok()) {
            message_ = chosen.refusal;
            return false;
        }
        const std::string finalFile = chosen.path.substr(chosen.path.rfind('/') + 1);
        if (!final.openAt(folder.get(), finalFile, file_flags::kEmptyFinal, chosen.path))
            return failed();
        ::futimens(final.handle(), times);
        if (!flusher.flush(final.handle(), FlushKind::kWhole))
            return failed();
        final.close();
        // A block step of an empty file leaves an empty temporary file.
        struct stat st;
        if (::fstatat(folder.get(), partialName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_size == 0)
            ::unlinkat(folder.get(), partialName_.c_str(), 0);
        if (!makeNamesDurable(root_, belowRoot_))
            return failed();
        owner.storedAsPath.set(chosen.path);
        holdsFile_ = false;
        return true;
    }

    for (int attempt = 0; !final.isOpen(); ++attempt) {
        if (attempt == kTrimAttempts || (attempt > 0 && stop.wait(kTrimRetryMs)))
            return false;
        if (final.openAt(folder.get(), partialName_, file_flags::kFinalTrim, tempPath_) &&
            !final.lock(DiskFile::LockKind::kExclusive, kPartialLockWaitMs))
            final.close();
    }
    // Gives the partial file its trailer back when it keeps its name: the
    // whole range once it is on disk, else the count that was.
    bool flushed = false;
    auto keepPartial = [&] {
        const int e = errno;
        const Image<RangeRecord::kSize> trailer = (flushed ? range : onDisk).encode();
        if (::pwrite(final.handle(), trailer.data(), trailer.size(), static_cast<off_t>(size)) !=
            static_cast<ssize_t>(trailer.size()))
            ::ftruncate(final.handle(), 0);  // never a whole-looking file without its trailer
        errno = e;
    };
    if (::ftruncate(final.handle(), static_cast<off_t>(size)) != 0)
        return failed();  // the trailer is still there
    ::futimens(final.handle(), times);
    if (!flusher.flush(final.handle(), FlushKind::kWhole)) {
        keepPartial();
        return failed();
    }
    flushed = true;
    bool replaced = false;
    const CheckedPath chosen =
        finalName(settings, folder.get(), targetFolder_, fileName_, overwrite, hostName, &replaced);
    if (!chosen.ok()) {
        keepPartial();
        message_ = chosen.refusal;
        return false;
    }
    const std::string finalFile = chosen.path.substr(chosen.path.rfind('/') + 1);
    if (!moveWithoutReplacing(folder.get(), partialName_, folder.get(), finalFile)) {
        keepPartial();
        return failed();
    }
    final.close();
    if (!makeNamesDurable(root_, belowRoot_))
        return failed();
    replacedExisting_ = replaced;
    owner.storedAsPath.set(chosen.path);
    holdsFile_ = false;
    return true;
}

bool ReceivingSocket::waitReadable(int ms) {
    if (hasPending())
        return true;
    if (handle() < 0)
        return false;
    pushHeld();
    pollfd p{handle(), POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

bool ReceivingSocket::peerGone() {
    if (handle() < 0)
        return true;
    if (hasPending())
        return false;
    pollfd p{handle(), POLLIN | POLLRDHUP, 0};
    const int r = ::poll(&p, 1, 0);
    if (r <= 0)
        return false;
    // Bytes it sent before closing and that nobody reads keep no peer alive.
    if (p.revents & (POLLERR | POLLNVAL | POLLHUP | POLLRDHUP))
        return true;
    char byte;
    const ssize_t n = ::recv(handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace velumo
