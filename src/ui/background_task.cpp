#include "ui/background_task.h"

#include <atomic>
#include <mutex>

namespace velumo {

struct BackgroundTask::Shared {
    std::mutex mutex;
    QObject* owner = nullptr;  // null once the owner is gone
    std::atomic<bool> running{false};
};

BackgroundTask::BackgroundTask(QObject* parent) : QObject(parent), shared_(std::make_shared<Shared>()) {
    shared_->owner = this;
}

BackgroundTask::~BackgroundTask() {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->owner = nullptr;
    }
    if (!thread_.joinable())
        return;
    if (shared_->running.load())
        thread_.detach();
    else
        thread_.join();
}

bool BackgroundTask::running() const { return shared_->running.load(); }

bool BackgroundTask::start(Work work) {
    if (shared_->running.exchange(true))
        return false;
    if (thread_.joinable())
        thread_.join();  // it has cleared the flag: at most its last steps remain
    thread_ = std::thread([shared = shared_, work = std::move(work)] {
        Continuation next = work();
        const std::lock_guard lock(shared->mutex);
        // Not running any more before the continuation can run, so that it
        // may start the next piece of work.
        shared->running = false;
        // Posting under the lock: the owner cannot be destroyed in between,
        // and a queued call dies with its context object.
        if (shared->owner && next)
            QMetaObject::invokeMethod(shared->owner, std::move(next), Qt::QueuedConnection);
    });
    return true;
}

}  // namespace velumo
