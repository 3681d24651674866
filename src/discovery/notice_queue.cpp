#include "discovery/notice_queue.h"

#include "app/pipe_server.h"

#include <chrono>
#include <system_error>
#include <utility>

namespace velumo {

NoticeQueue::NoticeQueue(std::string pipeFolder, std::string pipeName, std::size_t capacity)
    : folder_(std::move(pipeFolder)), name_(std::move(pipeName)), capacity_(capacity) {}

NoticeQueue::~NoticeQueue() { stop(0); }

bool NoticeQueue::push(const HostRecord& record) {
    std::string key = identityKey(record);
    std::lock_guard lock(mutex_);
    if (closed_)
        return false;
    for (Entry& e : waiting_)
        if (!key.empty() && e.key == key) {
            e.record = record;
            return true;
        }
    // The record being published still holds its place.
    if (waiting_.size() + (publishing_ ? 1 : 0) >= capacity_)
        return false;
    waiting_.push_back({std::move(key), record});
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            waiting_.pop_back();
            return false;
        }
    }
    changed_.notify_all();
    return true;
}

void NoticeQueue::stop(int drainMs) {
    {
        std::unique_lock lock(mutex_);
        closed_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::milliseconds(drainMs),
                          [this] { return waiting_.empty() && !publishing_; });
    }
    stop_.stop();
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

std::size_t NoticeQueue::pending() const {
    std::lock_guard lock(mutex_);
    return waiting_.size() + (publishing_ ? 1 : 0);
}

void NoticeQueue::run() {
    std::unique_lock lock(mutex_);
    while (!stop_.stopping()) {
        changed_.wait(lock, [this] { return !waiting_.empty() || closed_ || stop_.stopping(); });
        if (waiting_.empty() || stop_.stopping())
            break;
        const HostRecordImage image = encodeRecord(waiting_.front().record);
        waiting_.pop_front();
        publishing_ = true;
        lock.unlock();
        // One try at a time, however long the pipe stays busy: only the stop
        // ends the tries. A pipe that stays away for long (no server) is
        // tried less often.
        for (int failed = 1; !publishUserRecord(folder_, name_, image, kUserRecordTrailer, {1, 0}, &stop_).sent;
             ++failed)
            if (stop_.wait(failed < kPatientTries ? kRetryMs : kSlowRetryMs))
                break;
        lock.lock();
        publishing_ = false;
        changed_.notify_all();
    }
}

}  // namespace velumo
