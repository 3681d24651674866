/*
 * Lets one caller of flush do the disk work for every request queued at that moment, while the
 * others sleep until their results are filled in. A request lives on its caller's stack and is
 * reached through waiting_, so flush must not return before done is set. lock_ guards the queue
 * and the timing fields but is released during the disk calls, so that later requests can gather
 * for the next group.
 */
#include "platform/group_flusher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

namespace velumo {

void GroupFlusher::flushOnDisk(const std::vector<int>& fds, const std::vector<FlushKind>& kinds,
                               std::vector<int>& errors) {
    // A hint: a failure shows in the flush.
    if (fds.size() > 1) {
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (kinds[i] != FlushKind::kFolder)
                ::sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Files first: a folder's sync then also finds their names' inodes
    // written.
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (kinds[i] == FlushKind::kData)
            errors[i] = ::fdatasync(fds[i]) == 0 ? 0 : errno;
        else if (kinds[i] == FlushKind::kWhole)
            errors[i] = ::fsync(fds[i]) == 0 ? 0 : errno;
    }
    // One sync per folder, whatever descriptor each caller holds of it.
    std::map<std::pair<dev_t, ino_t>, int> synced;  // folder: its result
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (kinds[i] != FlushKind::kFolder)
            continue;
        struct stat st;
        if (::fstat(fds[i], &st) != 0) {
            errors[i] = errno;
            continue;
        }
        // Device and inode together identify a folder, so two descriptors opened separately on it
        // give the same key and share one result, a failure included.
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        auto it = synced.find(key);
        if (it == synced.end())
            it = synced.emplace(key, ::fsync(fds[i]) == 0 ? 0 : errno).first;
        errors[i] = it->second;
    }
}

GroupFlusher::GroupFlusher(FlushFiles flushFiles, FlushGathering gathering)
    : flushFiles_(flushFiles ? std::move(flushFiles) : flushOnDisk), gathering_(gathering) {}

GroupFlusher& GroupFlusher::forReceivedFiles() {
    // Never destroyed: a receiving thread may still flush while the process
    // ends.
    static GroupFlusher* const flusher = new GroupFlusher;
    return *flusher;
}

bool GroupFlusher::flush(int fd, FlushKind kind) {
    Request own{fd, kind};
    std::unique_lock l(lock_);
    waiting_.push_back(&own);
    arrived_.notify_one();
    while (!own.done) {
        if (flushing_) {
            ended_.wait(l);
            continue;
        }
        // Nobody flushes: this caller does, for everyone waiting.
        flushing_ = true;
        const auto begun = std::chrono::steady_clock::now();
        // Waits only if the last group held several files, ended recently and was slow. With the
        // defaults, a group of 3 that took 5 ms and ended 2 ms ago leads to a wait of up to 3 ms,
        // cut short once 16 requests are queued.
        if (lastGroup_ > 1 && begun - lastEnded_ < gathering_.streak && lastTook_ >= gathering_.slowFlush)
            arrived_.wait_for(l, gathering_.window, [&] { return waiting_.size() >= gathering_.enough; });
        std::vector<Request*> group;
        // The swap takes this caller's own request too, so its loop ends after this round.
        group.swap(waiting_);
        l.unlock();
        std::vector<int> fds, errors(group.size(), 0);
        std::vector<FlushKind> kinds;
        for (const Request* r : group) {
            fds.push_back(r->fd);
            kinds.push_back(r->kind);
        }
        const auto started = std::chrono::steady_clock::now();
        flushFiles_(fds, kinds, errors);
        l.lock();
        lastTook_ = std::chrono::steady_clock::now() - started;
        lastGroup_ = group.size();
        for (std::size_t i = 0; i < group.size(); ++i) {
            group[i]->error = errors[i];
            group[i]->done = true;
        }
        flushing_ = false;
        lastEnded_ = std::chrono::steady_clock::now();
        // Wakes the callers just served and those that queued meanwhile; one of the latter becomes
        // the next flusher.
        ended_.notify_all();
    }
    // errno is per thread, so a failure met on the flushing thread travels in the request and is
    // set here for the caller.
    if (own.error != 0)
        errno = own.error;
    return own.error == 0;
}

std::size_t GroupFlusher::waiting() const {
    std::lock_guard l(lock_);
    return waiting_.size();
}

}  // namespace velumo
