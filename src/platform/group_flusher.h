#pragma once
// Puts files' data, and the names in folders, on disk in groups. Receiving
// threads that each call fdatasync make the file system commit its journal
// once per file, and every file created or renamed meanwhile waits for those
// commits. Here one caller flushes for all files waiting at that moment
// (write-back of all of them started first, so the first flush's commit
// covers the others too); while several files keep coming, it waits a moment
// for more before it begins. Files finishing together in one folder share
// one sync of that folder.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace velumo {

// When a flush waits for more files to share it.
struct FlushGathering {
    // A group of several files that ended this recently means that more
    // are coming (one file at a time does not: a sender that sends one after
    // another waits for each).
    std::chrono::milliseconds streak{10};
    // A flush quicker than this is not worth a wait (tmpfs, nothing dirty).
    std::chrono::microseconds slowFlush{100};
    // Otherwise the flush waits for more files, this long at most,
    std::chrono::microseconds window{3000};
    // or until this many wait.
    std::size_t enough = 16;
};

// What a flush puts on disk.
enum class FlushKind {
    kData,    // a file's bytes and length (fdatasync)
    kWhole,   // that and its other metadata, such as its times (fsync)
    kFolder,  // the names in a folder (fsync; once per folder in a group)
};

class GroupFlusher {
public:
    // Flushes the descriptors of one group: errors[i] is 0 or the errno of
    // the failure of fds[i], flushed as kinds[i].
    using FlushFiles = std::function<void(const std::vector<int>& fds, const std::vector<FlushKind>& kinds,
                                          std::vector<int>& errors)>;

    // `flushFiles` defaults to flushOnDisk.
    explicit GroupFlusher(FlushFiles flushFiles = {}, FlushGathering gathering = {});
    GroupFlusher(const GroupFlusher&) = delete;
    GroupFlusher& operator=(const GroupFlusher&) = delete;

    // The one the received files share: they share the disk.
    static GroupFlusher& forReceivedFiles();
    // The default flush of a group: write-back of all files started, then
    // fdatasync or fsync of each, then one fsync per folder, however many
    // descriptors of it the group holds.
    static void flushOnDisk(const std::vector<int>& fds, const std::vector<FlushKind>& kinds,
                            std::vector<int>& errors);

    // Returns once what `kind` names of `fd` is on disk (or its flush
    // failed: false, errno set). The flush may run on another caller's
    // thread.
    bool flush(int fd, FlushKind kind = FlushKind::kData);
    // Callers waiting for a group that has not begun.
    std::size_t waiting() const;

private:
    struct Request {
        int fd;
        FlushKind kind;
        bool done = false;
        int error = 0;
    };
    FlushFiles flushFiles_;
    const FlushGathering gathering_;
    mutable std::mutex lock_;
    std::condition_variable ended_;    // a group was flushed
    std::condition_variable arrived_;  // a file came while one gathers
    std::vector<Request*> waiting_;
    bool flushing_ = false;
    std::chrono::steady_clock::time_point lastEnded_{};
    std::chrono::steady_clock::duration lastTook_{};
    std::size_t lastGroup_ = 0;  // files in the last group
};

}  // namespace velumo
