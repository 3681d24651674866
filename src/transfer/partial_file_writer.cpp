/*
 * Writes one range of a partial file and keeps the on-disk record of how much of it can be
 * resumed. Appending only moves the position; a commit turns the position into the stored count,
 * and a trailer write flushes before recording that count. So inTrailer_ never exceeds
 * range_.stored, which never exceeds position_ minus the range's start. Bytes appended but not
 * committed are left out when destruction settles the trailer.
 */
#include "transfer/partial_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/group_flusher.h"
#include "transfer/disk_file.h"

namespace velumo {
namespace {

// Repeats `step(left)` until all `n` bytes moved; false with errno set when
// the system stopped short.
template <class Step>
bool moveAll(std::size_t n, Step step) {
    while (n > 0) {
        const ssize_t w = step(n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // A zero result leaves errno untouched, so it is set here; a pipe that ends early
            // arrives this way.
            if (w == 0)
                errno = EIO;
            return false;
        }
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool writeAt(int fd, const void* data, std::size_t n, std::uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    return moveAll(n, [&](std::size_t left) {
        const ssize_t w = ::pwrite(fd, p, left, static_cast<off_t>(offset));
        // Only these local copies advance after a short write, so a failure leaves the caller's
        // position_ unchanged.
        if (w > 0) {
            p += w;
            offset += static_cast<std::uint64_t>(w);
        }
        return w;
    });
}

// The bytes waiting in the pipe, to `fd` at `offset`.
bool spliceAt(int pipeRead, int fd, std::uint64_t offset, std::size_t n) {
    // splice advances this offset itself, so a repeated step continues where the last one stopped.
    auto at = static_cast<loff_t>(offset);
    return moveAll(n, [&](std::size_t left) { return ::splice(pipeRead, nullptr, fd, &at, left, SPLICE_F_MOVE); });
}

}  // namespace

// A resumed range continues behind its stored bytes: start 1000 with 200 stored puts the next byte
// at 1200.
PartialFileWriter::PartialFileWriter(DiskFile& file, std::uint64_t size, const RangeRecord& range,
                                     OwnedFd& created, std::chrono::milliseconds trailerGap)
    : file_(file), size_(size), range_(range), position_(range.start + range.stored),
      inTrailer_(range.stored), trailerGap_(trailerGap), startedTo_(position_), waitedTo_(position_),
      created_(created) {}

bool PartialFileWriter::append(const void* data, std::size_t n) {
    if (!writeAt(file_.handle(), data, n, position_))
        return false;
    position_ += n;
    return true;
}

bool PartialFileWriter::appendFromPipe(int pipeRead, std::size_t n) {
    if (!spliceAt(pipeRead, file_.handle(), position_, n))
        return false;
    position_ += n;
    return true;
}

bool PartialFileWriter::commitBatch(bool last) {
    range_.stored = position_ - range_.start;
    // Both are hints: a failure shows in the flush.
    if (position_ > startedTo_ && file_.startWriteBack(startedTo_, position_ - startedTo_))
        startedTo_ = position_;
    // With nothing waited for yet and the position at 20 MiB, this waits for the first 12 MiB. The
    // check also keeps the unsigned subtraction from wrapping.
    if (position_ > waitedTo_ + kWriteBackWindow) {
        file_.waitWrittenBack(waitedTo_, position_ - kWriteBackWindow - waitedTo_);
        waitedTo_ = position_ - kWriteBackWindow;
    }
    // Before the last batch both limits must be met: 20 MiB counted after 100 ms at the default
    // gap still writes no trailer.
    if (!last && (range_.stored - inTrailer_ < kTrailerStep ||
                  std::chrono::steady_clock::now() - trailerAt_ < trailerGap_))
        return true;
    return writeTrailer();
}

bool PartialFileWriter::commitLast() {
    if (position_ - range_.start - inTrailer_ >= kTrailerStep)
        return commitBatch(true);
    range_.stored = position_ - range_.start;
    finishing_ = true;
    return true;
}

void PartialFileWriter::settle() {
    // After commitLast has left the count to the finish, finishing_ stops the destructor from
    // adding a trailer.
    if (!finishing_ && range_.stored != inTrailer_ && file_.isOpen())
        writeTrailer();
}

bool PartialFileWriter::writeTrailer() {
    // The data on disk first: a trailer that a crash keeps must not count
    // bytes it lost. The files arriving at once share their flushes.
    if (!GroupFlusher::forReceivedFiles().flush(file_.handle()))
        return false;
    const Image<RangeRecord::kSize> trailer = range_.encode();
    if (!writeAt(file_.handle(), trailer.data(), trailer.size(), size_))
        return false;
    inTrailer_ = range_.stored;
    trailerAt_ = std::chrono::steady_clock::now();
    if (inTrailer_ > 0)
        created_ = OwnedFd();
    return true;
}

}  // namespace velumo
