#include "platform/group_flusher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velumo {

namespace {

void flushOnDisk(const std::vector<int>& fds, std::vector<int>& errors) {
    // A hint: a failure shows in the flush.
    if (fds.size() > 1) {
        for (int fd : fds)
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    for (std::size_t i = 0; i < fds.size(); ++i)
        errors[i] = ::fdatasync(fds[i]) == 0 ? 0 : errno;
}

}  // namespace

GroupFlusher::GroupFlusher(FlushFiles flushFiles, FlushGathering gathering)
    : flushFiles_(flushFiles ? std::move(flushFiles) : flushOnDisk), gathering_(gathering) {}

GroupFlusher& GroupFlusher::forReceivedFiles() {
    // Never destroyed: a receiving thread may still flush while the process
    // ends.
    static GroupFlusher* const flusher = new GroupFlusher;
    return *flusher;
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
        if (lastGroup_ > 1 && begun - lastEnded_ < gathering_.streak && lastTook_ >= gathering_.slowFlush)
            arrived_.wait_for(l, gathering_.window, [&] { return waiting_.size() >= gathering_.enough; });
        std::vector<Request*> group;
        group.swap(waiting_);
        l.unlock();
        std::vector<int> fds, errors(group.size(), 0);
        for (const Request* r : group)
            fds.push_back(r->fd);
        const auto started = std::chrono::steady_clock::now();
        flushFiles_(fds, errors);
        l.lock();
        lastTook_ = std::chrono::steady_clock::now() - started;
        lastGroup_ = group.size();
        for (std::size_t i = 0; i < group.size(); ++i) {
            group[i]->error = errors[i];
            group[i]->done = true;
        }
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

}  // namespace velumo
