/*
 * Checks that a WorkerThread handle can be joined, detached and asked for its id as a std::thread
 * can, while the threads beneath are parked and reused between jobs. Bodies report through
 * captured variables, which the tests read after a join or poll up to a deadline. Reuse is judged
 * by the distinct thread ids seen and by the number of threads the kernel lists.
 */
#include "platform/worker_thread.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

namespace velumo {
namespace {

// The kernel keeps one numbered entry per thread in this folder; the dot test leaves out "." and
// "..". The result is 0 when the folder cannot be opened.
int threadsOfThisProcess() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

TEST(WorkerThread, JoinWaitsForTheBodyAndTheEndOfItsCaptures) {
    std::atomic<bool> ran{false};
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    // Moving the pointer in makes the closure its only owner, so watch expires only once the
    // closure itself is destroyed.
    WorkerThread t([&ran, held = std::move(held)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ran = true;
    });
    EXPECT_TRUE(t.joinable());
    t.join();
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(watch.expired());  // the captures went before join returned
}

TEST(WorkerThread, GetIdNamesTheThreadThatRunsTheBody) {
    for (int round = 0; round < 3; ++round) {  // new and reused threads alike
        std::thread::id inside;
        WorkerThread t([&] { inside = std::this_thread::get_id(); });
        // Read before the join, while the handle still stands for a running or finished body.
        const std::thread::id named = t.get_id();
        t.join();
        EXPECT_EQ(named, inside);
        EXPECT_NE(named, std::this_thread::get_id());
    }
    EXPECT_EQ(WorkerThread().get_id(), std::thread::id());
}

TEST(WorkerThread, JoiningItselfOrNothingIsRefused) {
    WorkerThread empty;
    EXPECT_THROW(empty.join(), std::system_error);

    WorkerThread self;
    std::atomic<bool> refused{false};
    std::atomic<bool> go{false};
    self = WorkerThread([&] {
        // Holds the body until the assignment to self is done; without it the body could join a
        // handle that is still empty or being written.
        while (!go)
            std::this_thread::yield();
        try {
            self.join();
        } catch (const std::system_error& e) {
            refused = e.code() == std::errc::resource_deadlock_would_occur;
        }
    });
    go = true;
    // The refused join must leave the handle joinable, or this one would throw.
    self.join();
    EXPECT_TRUE(refused.load());
}

TEST(WorkerThread, SequentialWorkReusesParkedThreadsAndIdleOnesEnd) {
    // The first thread of a process may bring a sanitizer's own along.
    WorkerThread([] {}).join();
    // Taken after a first job, so its parked thread normally counts: with main and one parked
    // thread this is 2, and the last check passes when the count falls to 1.
    const int before = threadsOfThisProcess();
    std::set<std::thread::id> runners;
    for (int i = 0; i < 500; ++i) {
        std::thread::id id;
        WorkerThread t([&] { id = std::this_thread::get_id(); });
        t.join();
        runners.insert(id);
    }
    // One after another needs a thread or two, not one per job.
    EXPECT_LE(runners.size(), 4u);
    EXPECT_LE(threadsOfThisProcess(), before + 4);
    // An idle program keeps none of them: parked past the park time, they end.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(WorkerThread::kParkSeconds + 3);
    while (threadsOfThisProcess() >= before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LT(threadsOfThisProcess(), before);
}

TEST(WorkerThread, ConcurrentWorkGetsAThreadEach) {
    constexpr int kJobs = 32;
    std::atomic<int> waiting{0};
    std::atomic<bool> release{false};
    std::vector<WorkerThread> threads;
    for (int i = 0; i < kJobs; ++i) {
        threads.emplace_back([&] {
            ++waiting;
            // Each body keeps its thread until the release, so the count reaches 32 only if no job
            // queues behind another.
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    // All are running at once: none waits for another to give its thread back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waiting.load() < kJobs && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(waiting.load(), kJobs);
    // Reached even when the count fell short, since EXPECT_EQ does not leave the test; otherwise
    // the joins would never return.
    release = true;
    for (WorkerThread& t : threads)
        t.join();
}

TEST(WorkerThread, DetachedWorkStillRuns) {
    std::atomic<bool> ran{false};
    WorkerThread([&] { ran = true; }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ran && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace velumo
