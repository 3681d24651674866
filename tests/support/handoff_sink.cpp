/*
 * Gathers what a hand-off delivers under a mutex and wakes waiting tests through a condition
 * variable, so they need not sleep for a guessed time. Texts are kept in order; posted tasks
 * either run on a dedicated thread or stay queued until a test runs them. The functions handed out
 * capture this, so the object must outlive their last call.
 */
#include "support/handoff_sink.h"

#include <chrono>

namespace velumo::test {

void TextSink::add(const std::string& text) {
    std::lock_guard lock(mutex_);
    texts_.push_back(text);
    cv_.notify_all();
}

std::function<void(const std::string&)> TextSink::handler() {
    return [this](const std::string& text) { add(text); };
}

std::vector<std::string> TextSink::texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
}

bool TextSink::waitFor(std::size_t count, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return texts_.size() >= count; });
}

// thread_ is declared last, so the members this lambda uses exist before it starts.
TaskThread::TaskThread()
    : thread_([this] {
          std::unique_lock lock(mutex_);
          for (;;) {
              cv_.wait(lock, [&] { return done_ || !tasks_.empty(); });
              // An empty queue here means done_ is set; tasks still queued at that moment run
              // first.
              if (tasks_.empty())
                  return;
              auto task = std::move(tasks_.front());
              tasks_.pop_front();
              // Unlocked while the task runs, so that it can post another without deadlock.
              lock.unlock();
              task();
              lock.lock();
          }
      }) {}

TaskThread::~TaskThread() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

std::function<void(std::function<void()>)> TaskThread::poster() {
    return [this](std::function<void()> task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        cv_.notify_all();
    };
}

std::function<void(std::function<void()>)> HeldTasks::poster() {
    return [this](std::function<void()> task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        cv_.notify_all();
    };
}

bool HeldTasks::waitForTask(int timeoutMs) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !tasks_.empty(); });
}

// Runs on the caller's thread and without the lock; tasks posted meanwhile wait for the next call.
void HeldTasks::runAll() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks)
        task();
}

}  // namespace velumo::test
