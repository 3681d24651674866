#pragma once
// A file on disk as both transfer sides use it: one descriptor, the path it
// was opened with and the text of the last recorded error. Unbuffered: every
// Read and Write is a system call.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velumo {

namespace file_flags {
// Access, the low two bits.
inline constexpr unsigned kRead = 0x0;
inline constexpr unsigned kWrite = 0x1;
inline constexpr unsigned kReadWrite = 0x2;
// Sharing with other openers (bits 0x70). Accepted for the callers' sake;
// POSIX has no sharing modes, so they change nothing.
inline constexpr unsigned kShareNone = 0x00;
inline constexpr unsigned kShareRead = 0x10;
inline constexpr unsigned kShareWrite = 0x20;
inline constexpr unsigned kShareAll = 0x40;
// Not inherited by child processes (close-on-exec).
inline constexpr unsigned kNoInherit = 0x80;
// Create the file, truncating one that exists. Without it the file must
// exist.
inline constexpr unsigned kCreate = 0x1000;
// With kCreate: create when missing, keep the contents of one that exists.
inline constexpr unsigned kKeepExisting = 0x2000;
inline constexpr unsigned kOpenAlways = kCreate | kKeepExisting;
// With kCreate: fail (EEXIST) when the file exists.
inline constexpr unsigned kCreateNew = 0x4000;

// The combinations the transfer uses.
inline constexpr unsigned kPartialFile = 0x3041;  // open always, write, share all
inline constexpr unsigned kEmptyFinal = 0x1040;   // create or truncate, share all
inline constexpr unsigned kFinalTrim = 0x41;      // existing, write
inline constexpr unsigned kSource = 0x40;         // existing, read, share all
}  // namespace file_flags

class DiskFile {
public:
    DiskFile() = default;
    ~DiskFile();
    DiskFile(const DiskFile&) = delete;
    DiskFile& operator=(const DiskFile&) = delete;

    // Closes a file that is open, then opens `path` with file_flags bits.
    // False with errno set on failure (EINVAL for access bits 3).
    bool open(const std::string& path, unsigned flags);
    // The same for `name` in the folder `folderFd`, resolved beneath it: a
    // link at the name or on the way fails with ELOOP (EXDEV for a path that
    // leaves the folder). `shownPath` is kept as the path.
    bool openAt(int folderFd, const std::string& name, unsigned flags, const std::string& shownPath);
    // Moves to an absolute offset, which may lie past the end. True only
    // when the position is the one asked for.
    bool seek(std::uint64_t offset);
    // Up to `n` bytes at the current position (fewer only at the end of the
    // file); -1 on failure.
    std::int64_t read(void* buffer, std::size_t n);
    // All `n` bytes at the current position; the count written, which is
    // short of `n` only when the system stopped with an error; -1 when
    // nothing could be written.
    std::int64_t write(const void* data, std::size_t n);
    // -1 on failure.
    std::int64_t size() const;
    // Ends the file at the current position (longer or shorter).
    bool setEnd();
    // Puts the file's data on disk (fdatasync). Writes need no flush to
    // reach the file: there is no buffer in between.
    bool flush();
    // Starts writing `n` bytes from `offset` back to the disk and returns
    // without waiting (sync_file_range WRITE).
    bool startWriteBack(std::uint64_t offset, std::uint64_t n);
    // Waits until those bytes have been written back, starting what has not
    // been started yet. Only the data: blocks it allocated may still be
    // missing after a crash until a Flush.
    bool waitWrittenBack(std::uint64_t offset, std::uint64_t n);
    void close();
    enum class LockKind {
        kShared,
        kExclusive
    };
    // Takes an advisory lock on the open file, trying for up to `waitMs`; it
    // holds until Close. False when it could not be had.
    bool lock(LockKind kind, int waitMs);

    bool isOpen() const { return fd_ >= 0; }
    int handle() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace velumo
