#include "platform/worker_thread.h"

#include "platform/brief_spin.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

namespace velumo {
namespace worker_detail {

struct Job {
    std::function<void()> body;
    std::thread::id runner;
    std::mutex mutex;
    std::condition_variable doneCv;
    std::atomic<bool> done{false};  // set under the mutex, peeked without it
};

}  // namespace worker_detail

namespace {

using worker_detail::Job;

struct Parked {
    std::thread::id id = std::this_thread::get_id();
    std::condition_variable cv;
    std::shared_ptr<Job> job;  // set by the starter under the pool lock
    std::atomic<bool> hasJob{false};
};

// Never destroyed: parked threads may still wait on it while the program
// ends.
struct Pool {
    std::mutex mutex;
    std::vector<Parked*> parked;  // most recently parked last
};

Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

void finish(Job& job) {
    job.body = nullptr;  // the captures go before anyone is told it ended
    {
        // Setting done under the mutex keeps join() from testing it, missing the notification and
        // then waiting for good.
        std::lock_guard lock(job.mutex);
        job.done = true;
    }
    job.doneCv.notify_all();
}

void run(std::shared_ptr<Job> job) {
    Pool& p = pool();
    Parked self;
    for (;;) {
        // An exception leaving the body ends the program, as one leaving a
        // std::thread would.
        job->body();
        finish(*job);
        job.reset();

        std::unique_lock lock(p.mutex);
        p.parked.push_back(&self);
        const bool woken = self.cv.wait_for(lock, std::chrono::seconds(WorkerThread::kParkSeconds),
                                            [&] { return self.job != nullptr; });
        if (!woken) {
            std::erase(p.parked, &self);
            return;
        }
        job = std::move(self.job);
        self.hasJob = false;
    }
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body) {
    auto job = std::make_shared<Job>();
    job->body = std::move(body);
    Pool& p = pool();
    {
        std::unique_lock lock(p.mutex);
        if (!p.parked.empty()) {
            Parked* worker = p.parked.back();
            p.parked.pop_back();
            job->runner = worker->id;
            worker->job = job;
            worker->hasJob = true;
            // Under the lock: woken early, the worker could run the job, park
            // again, time out and take its condition variable with it.
            worker->cv.notify_one();
            lock.unlock();
            job_ = std::move(job);
            return;
        }
    }
    std::thread t(run, job);
    job->runner = t.get_id();
    t.detach();
    job_ = std::move(job);
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
    if (joinable())
        std::terminate();
    job_ = std::move(other.job_);
    return *this;
}

WorkerThread::~WorkerThread() {
    if (joinable())
        std::terminate();
}

void WorkerThread::join() {
    if (!job_)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    // A body that joins its own handle would wait for itself, so this throws instead.
    if (job_->runner == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    if (!spinBriefly([&] { return job_->done.load(); })) {
        std::unique_lock lock(job_->mutex);
        job_->doneCv.wait(lock, [&] { return job_->done.load(); });
    }
    job_.reset();
}

std::thread::id WorkerThread::get_id() const noexcept {
    return job_ ? job_->runner : std::thread::id();
}

}  // namespace velumo
