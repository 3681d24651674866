// The writer of a partial file: bytes first, counted in batches, and a
// trailer that never counts more than the batches flushed before it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "transfer/disk_file.h"
#include "transfer/partial_file_writer.h"

namespace velumo {
namespace {

using test::TempDir;

constexpr std::uint64_t kStep = PartialFileWriter::kTrailerStep;

std::string randomBytes(std::size_t n) {
    std::mt19937 gen(11);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

// What a case does to the writer, in order.
struct Step {
    enum Kind {
        kAppend,
        kAppendFromPipe,
        kPipeEndsEarly,
        kCommit,
        kCommitLast,
        kLastForFinish  // commitLast: the range arrived whole and is finished next
    } kind;
    std::size_t bytes = 0;
};

struct WriterCase {
    const char* name;
    std::uint64_t size;
    RangeRecord range;  // as the block header gives it
    std::vector<Step> steps;
    std::uint64_t storedWhileOpen;  // the trailer's count after the last step
    std::uint64_t storedAtEnd;      // and once the writer is gone
    bool createdKept = false;       // the made file not yet let go for the resume
    std::chrono::milliseconds trailerGap{0};
};

RangeRecord rangeOf(std::uint64_t start, std::uint64_t length, std::uint64_t stored) {
    return {start, length, stored, 1, 1};
}

const WriterCase kCases[] = {
    {"WholeRangeInOneBatch", 5000, rangeOf(0, 5000, 0), {{Step::kAppend, 5000}, {Step::kCommitLast}}, 5000, 5000},
    // A crash between batches: only counted batches are claimed.
    {"InterruptedBatchResumesAfterTheLastCountedOne", 5000, rangeOf(0, 5000, 0), {{Step::kAppend, 1000}, {Step::kCommit}, {Step::kAppend, 1500}}, 0, 1000},
    {"NothingCountedLeavesTheOldTrailer", 5000, rangeOf(0, 5000, 300), {{Step::kAppend, 700}}, 300, 300, true},
    // A resumed range continues at start + stored.
    {"ResumedRangeContinuesBehindItsStoredBytes", 9000, rangeOf(2000, 6000, 1000), {{Step::kAppendFromPipe, 2500}, {Step::kAppend, 2500}, {Step::kCommitLast}}, 6000, 6000},
    // Bytes of a pipe that ran dry are in the file but never counted, even
    // when a batch follows.
    {"PipeAppendThatEndsEarlyIsNotCounted", 5000, rangeOf(0, 5000, 0), {{Step::kAppendFromPipe, 1000}, {Step::kCommit}, {Step::kPipeEndsEarly, 800}, {Step::kCommit}}, 0, 1000},
    // A long range writes trailers on the way, not only at its end.
    {"LongRangeCountsOnTheWay", kStep + 8192, rangeOf(0, kStep + 8192, 0), {{Step::kAppend, kStep + 4096}, {Step::kCommit}, {Step::kAppend, 4096}}, kStep + 4096, kStep + 4096},
    // ... but not sooner after the last one than the gap: each is a flush.
    {"LongRangeWithinTheGapWaitsForItsEnd", kStep + 8192, rangeOf(0, kStep + 8192, 0), {{Step::kAppend, kStep + 4096}, {Step::kCommit}, {Step::kAppend, 4096}}, 0, kStep + 4096, false, PartialFileWriter::kTrailerGap},
    // A range that arrived whole leaves a small last part to the finishing
    // step's one flush: the trailer keeps what was on disk, also at the end.
    {"SmallLastPartIsLeftToTheFinish", 9000, rangeOf(0, 9000, 2000), {{Step::kAppend, 7000}, {Step::kLastForFinish}}, 2000, 2000, true},
    // A large one is flushed and counted as the last batch of any range.
    {"LargeLastPartIsCountedWithItsTrailer", kStep + 4096, rangeOf(0, kStep + 4096, 0), {{Step::kAppend, kStep + 4096}, {Step::kLastForFinish}}, kStep + 4096, kStep + 4096},
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class PartialFileWriterCase : public ::testing::TestWithParam<WriterCase> {
protected:
    TempDir dir;
    DiskFile file;
    std::string path = dir.str() + "/a.bin.sfx";

    // A partial file of `size` + 32 bytes that holds the range's stored
    // bytes of `data` and `range` as its trailer.
    void makePartial(std::uint64_t size, const RangeRecord& range, const std::string& data) {
        ASSERT_TRUE(file.open(path, file_flags::kPartialFile));
        ASSERT_TRUE(file.seek(size + RangeRecord::kSize));
        ASSERT_TRUE(file.setEnd());
        ASSERT_EQ(::pwrite(file.handle(), data.data() + range.start, range.stored, static_cast<off_t>(range.start)),
                  static_cast<ssize_t>(range.stored));
        const auto image = range.encode();
        ASSERT_EQ(::pwrite(file.handle(), image.data(), image.size(), static_cast<off_t>(size)),
                  static_cast<ssize_t>(image.size()));
    }
    RangeRecord trailer(std::uint64_t size) const {
        Image<RangeRecord::kSize> image{};
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pread(fd, image.data(), image.size(), static_cast<off_t>(size)),
                  static_cast<ssize_t>(image.size()));
        ::close(fd);
        return RangeRecord::decode(image);
    }
};

TEST_P(PartialFileWriterCase, TrailerCountsOnlyBatchesOnDisk) {
    const WriterCase& c = GetParam();
    const std::string data = randomBytes(c.size);
    makePartial(c.size, c.range, data);
    OwnedFd created(::open(dir.str().c_str(), O_PATH | O_CLOEXEC));
    std::uint64_t at = c.range.start + c.range.stored;  // where the next appended byte belongs
    std::uint64_t whole = at;                           // end of the bytes appended whole
    {
        PartialFileWriter writer(file, c.size, c.range, created, c.trailerGap);
        for (const Step& s : c.steps) {
            switch (s.kind) {
            case Step::kAppend:
                ASSERT_TRUE(writer.append(data.data() + at, s.bytes));
                at += s.bytes;
                whole = at;
                break;
            case Step::kAppendFromPipe:
            case Step::kPipeEndsEarly: {
                int fds[2];
                ASSERT_EQ(::pipe(fds), 0);
                const std::size_t put = s.kind == Step::kPipeEndsEarly ? s.bytes / 2 : s.bytes;
                ASSERT_EQ(::write(fds[1], data.data() + at, put), static_cast<ssize_t>(put));
                ::close(fds[1]);
                errno = 0;
                const bool ok = writer.appendFromPipe(fds[0], s.bytes);
                ::close(fds[0]);
                if (s.kind == Step::kPipeEndsEarly) {
                    EXPECT_FALSE(ok);
                    EXPECT_EQ(errno, EIO);
                    EXPECT_EQ(writer.position(), whole);
                } else {
                    ASSERT_TRUE(ok);
                    at += s.bytes;
                    whole = at;
                }
                break;
            }
            case Step::kCommit:
            case Step::kCommitLast:
                ASSERT_TRUE(writer.commitBatch(s.kind == Step::kCommitLast));
                EXPECT_EQ(writer.range().stored, whole - c.range.start);
                break;
            case Step::kLastForFinish:
                ASSERT_TRUE(writer.commitLast());
                EXPECT_EQ(writer.range().stored, whole - c.range.start);
                break;
            }
            // Never ahead of the counted batches, whatever step came last.
            EXPECT_LE(trailer(c.size).stored, writer.range().stored);
        }
        EXPECT_EQ(trailer(c.size), rangeOf(c.range.start, c.range.length, c.storedWhileOpen)) << c.name;
    }
    const RangeRecord end = trailer(c.size);
    EXPECT_EQ(end, rangeOf(c.range.start, c.range.length, c.storedAtEnd));
    // The counted bytes are the sender's, at their offsets.
    std::string onDisk(end.stored, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, onDisk.data(), onDisk.size(), static_cast<off_t>(end.start)),
              static_cast<ssize_t>(onDisk.size()));
    ::close(fd);
    EXPECT_TRUE(onDisk == data.substr(end.start, end.stored));
    // The file this step made is let go (kept for the resume) once a trailer
    // counts a byte; until then a failed step removes it.
    EXPECT_EQ(created.valid(), c.createdKept);
}

INSTANTIATE_TEST_SUITE_P(Steps, PartialFileWriterCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velumo
