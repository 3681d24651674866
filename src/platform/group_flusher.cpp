#include "platform/group_flusher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velumo {

GroupFlusher::GroupFlusher(SyncOne sync, FlushGathering gathering)
    : sync_(std::move(sync)), gathering_(gathering) {
    if (!sync_)
        sync_ = [](int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; };
}

GroupFlusher& GroupFlusher::forReceivedFiles() {
    static GroupFlusher flusher;
    return flusher;
}

bool GroupFlusher::flush(int fd) {
    Request own{fd};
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
        if (lastEnded_ && begun - *lastEnded_ < gathering_.streak && lastTook_ >= gathering_.slowFlush)
            arrived_.wait_for(l, gathering_.window, [&] { return waiting_.size() >= gathering_.enough; });
        std::vector<Request*> group;
        group.swap(waiting_);
        l.unlock();
        const auto started = std::chrono::steady_clock::now();
        flushGroup(group);
        l.lock();
        lastTook_ = std::chrono::steady_clock::now() - started;
        for (Request* r : group)
            r->done = true;
        flushing_ = false;
        lastEnded_ = std::chrono::steady_clock::now();
        ended_.notify_all();
    }
    if (own.error != 0)
        errno = own.error;
    return own.error == 0;
}

std::size_t GroupFlusher::waiting() const {
    std::lock_guard l(lock_);
    return waiting_.size();
}

void GroupFlusher::flushGroup(const std::vector<Request*>& group) {
    // A hint: a failure shows in the flush.
    if (group.size() > 1) {
        for (const Request* r : group)
            ::sync_file_range(r->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    for (Request* r : group)
        r->error = sync_(r->fd);
}

}  // namespace velumo
