#pragma once
// A thread for one piece of work, used like std::thread, that runs on a
// parked thread left over from earlier work when one is free. Starting a
// system thread and tearing it down costs about as much as a whole small-file
// exchange, and the transfers start several threads per file.
#include <functional>
#include <memory>
#include <thread>

namespace velumo {

namespace worker_detail {
struct Job;
}

class WorkerThread {
public:
    WorkerThread() noexcept = default;
    // Runs `body` on a parked thread or on a new one; throws
    // std::system_error when no thread can be had (as std::thread does).
    explicit WorkerThread(std::function<void()> body);
    WorkerThread(WorkerThread&& other) noexcept = default;
    // Like std::thread: replacing or destroying a joinable one ends the
    // program, since the work would be left running unobserved.
    WorkerThread& operator=(WorkerThread&& other) noexcept;
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    bool joinable() const noexcept { return job_ != nullptr; }
    // Waits until the body has returned and its captures are destroyed.
    void join();
    void detach() noexcept { job_.reset(); }
    // The thread running the body.
    std::thread::id get_id() const noexcept;

    // How long a parked thread waits for new work before it ends.
    static constexpr int kParkSeconds = 2;

private:
    std::shared_ptr<worker_detail::Job> job_;
};

}  // namespace velumo
