#pragma once
// The partial file of one data connection as its range arrives: the file's
// bytes at their final offsets, then the range record (the trailer) at
// `size`. Bytes go in first and are counted in batches; the trailer only
// ever counts batches a flush has put on disk, so whatever ends the
// connection (the peer, a crash, a power cut, a stop) leaves a file from
// which the next offer resumes.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/beneath.h"
#include "transfer/records.h"

namespace velumo {

class DiskFile;

class PartialFileWriter {
public:
    // Received bytes are counted once more than this came since the last
    // batch (and with the range's last chunk).
    static constexpr std::uint64_t kBatchThreshold = 1048575;
    // Written-back data this far behind the newest batch is left to the
    // kernel; only what lies further back is waited for.
    static constexpr std::uint64_t kWriteBackWindow = 8u << 20;
    // Counted bytes between two trailers, at least (each costs a flush).
    static constexpr std::uint64_t kTrailerStep = 16u << 20;
    // Each flush commits the journal and empties the disk's cache while the
    // loop waits; one every 16 MiB cost a fifth of the speed of a large file.
    static constexpr std::chrono::milliseconds kTrailerGap{500};

    // `range` as the block header gives it: bytes go in at start + stored.
    // `created`: the partial file this block step made, let go (kept for the
    // resume) once a trailer counts a byte.
    // `trailerGap`: the least time between two trailers on the way.
    PartialFileWriter(DiskFile& file, std::uint64_t size, const RangeRecord& range, OwnedFd& created,
                      std::chrono::milliseconds trailerGap = kTrailerGap);
    // A range that ends early keeps every batch counted so far.
    ~PartialFileWriter() { settle(); }
    PartialFileWriter(const PartialFileWriter&) = delete;
    PartialFileWriter& operator=(const PartialFileWriter&) = delete;

    // Writes all `n` bytes at the position; they count with the next batch.
    // False with errno set, the position where it was.
    bool append(const void* data, std::size_t n);
    // The same for `n` bytes waiting in the pipe `pipeRead`; a pipe that
    // ends first fails (EIO).
    bool appendFromPipe(int pipeRead, std::size_t n);
    // Counts everything appended as stored, starts its write-back and, after
    // kTrailerStep and kTrailerGap and with `last`, flushes and writes the
    // trailer. False with
    // errno set when the flush or the trailer failed.
    bool commitBatch(bool last);
    // The range's last batch, for a file that is finished at once. Less
    // than kTrailerStep since the last trailer is counted but neither
    // flushed nor put in the trailer, which keeps the count on disk: the
    // finishing step puts the whole file on disk in one flush, and a file
    // that is not finished sends that little again. More is committed with
    // its trailer, as the last batch of a range that stops. False with errno
    // set when a flush or the trailer failed.
    bool commitLast();
    // Writes a trailer for every batch counted but not yet in one, while the
    // file is open (not after a commitLast that left it to the finish).
    void settle();

    // The range as of the last batch.
    const RangeRecord& range() const { return range_; }
    // Where the next byte goes.
    std::uint64_t position() const { return position_; }

private:
    bool writeTrailer();

    DiskFile& file_;
    std::uint64_t size_;
    RangeRecord range_;
    std::uint64_t position_;
    std::uint64_t inTrailer_;  // the stored count the trailer on disk holds
    std::chrono::milliseconds trailerGap_;
    std::chrono::steady_clock::time_point trailerAt_ = std::chrono::steady_clock::now();
    std::uint64_t startedTo_;  // write-back started up to here
    std::uint64_t waitedTo_;   // and waited for up to here
    bool finishing_ = false;   // countLastForFinish: no trailer any more
    OwnedFd& created_;
};

}  // namespace velumo
