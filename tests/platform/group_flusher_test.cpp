// Flushes shared by the files that wait at once: each caller still learns
// its own file's result, and files that keep coming are flushed together.
#include "platform/group_flusher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace velumo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Descriptors no test opens: the flushes below are scripted.
constexpr int kFd = 9000;

// Waits (bounded) until `flusher` has `n` callers waiting for a group.
bool waitForWaiting(const GroupFlusher& flusher, std::size_t n) {
    const auto until = Clock::now() + 10s;
    while (flusher.waiting() < n) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The groups flushed, in order, each with the files it held.
struct GroupLog {
    std::mutex lock;
    std::vector<std::vector<int>> groups;

    void add(const std::vector<int>& fds) {
        std::lock_guard l(lock);
        groups.push_back(fds);
    }
    std::size_t size() {
        std::lock_guard l(lock);
        return groups.size();
    }
};

// A gate that scripted flushes wait at while it is shut.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = true;

    void set(bool to) {
        {
            std::lock_guard l(lock);
            open = to;
        }
        changed.notify_all();
    }
    void pass() {
        std::unique_lock l(lock);
        changed.wait(l, [&] { return open; });
    }
};

TEST(GroupFlusher, EachCallerLearnsItsOwnFilesResult) {
    test::TempDir dir;
    std::vector<int> files;
    for (int i = 0; i < 3; ++i) {
        const int fd = ::open((dir.str() + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "data", 4), 4);
        files.push_back(fd);
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);  // no flush for a pipe: EINVAL

    GroupFlusher flusher;  // the real fdatasync
    std::vector<int> fds = files;
    fds.push_back(pipeFds[1]);
    std::vector<int> result(fds.size(), -1);
    std::vector<int> error(fds.size(), 0);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < fds.size(); ++i)
        callers.emplace_back([&, i] {
            errno = 0;
            result[i] = flusher.flush(fds[i]) ? 1 : 0;
            error[i] = errno;
        });
    for (std::thread& t : callers)
        t.join();
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(result[i], 1) << "file " << i;
    EXPECT_EQ(result.back(), 0);
    EXPECT_EQ(error.back(), EINVAL);

    for (int fd : files)
        ::close(fd);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// Files that come while a flush runs wait for it to end, then go in one group;
// each caller learns its own file's result.
TEST(GroupFlusher, FilesThatComeDuringAFlushShareTheNext) {
    GroupLog log;
    Gate gate;
    gate.set(false);
    GroupFlusher flusher(
        [&](const std::vector<int>& fds, const std::vector<FlushKind>&, std::vector<int>& errors) {
            log.add(fds);
            if (fds.front() == kFd + 1)
                gate.pass();
            for (std::size_t i = 0; i < fds.size(); ++i)
                errors[i] = fds[i] == kFd + 3 ? EIO : 0;
        },
        FlushGathering{.window = 0us});

    std::vector<int> ok(5, -1);  // by fd - kFd
    std::vector<std::thread> callers;
    callers.emplace_back([&] { ok[1] = flusher.flush(kFd + 1); });
    while (log.size() == 0)
        std::this_thread::sleep_for(1ms);
    for (int fd = 2; fd <= 4; ++fd)
        callers.emplace_back([&, fd] { ok[fd] = flusher.flush(kFd + fd); });
    EXPECT_TRUE(waitForWaiting(flusher, 3));
    gate.set(true);
    for (std::thread& t : callers)
        t.join();

    ASSERT_EQ(log.groups.size(), 2u);
    EXPECT_EQ(log.groups[0], std::vector<int>{kFd + 1});
    EXPECT_EQ(log.groups[1].size(), 3u);
    EXPECT_EQ(ok, (std::vector<int>{-1, 1, 1, 0, 1}));
}

// After a group of several files the next flush waits for enough files to
// share it. Files flushed one at a time (a sender that sends one after
// another) never wait.
TEST(GroupFlusher, AfterAGroupOfSeveralTheNextFlushWaitsForMore) {
    GroupLog log;
    Gate gate;
    GroupFlusher flusher(
        [&](const std::vector<int>& fds, const std::vector<FlushKind>&, std::vector<int>&) {
            log.add(fds);
            gate.pass();
        },
        FlushGathering{.streak = 1h, .slowFlush = 0us, .window = 30s, .enough = 3});

    const auto start = Clock::now();
    EXPECT_TRUE(flusher.flush(kFd + 1));
    EXPECT_TRUE(flusher.flush(kFd + 2));
    EXPECT_LT(Clock::now() - start, 10s);  // one at a time: at once, not after the window

    // While kFd + 3 is flushed alone, 4 and 5 come: they form a group of two.
    gate.set(false);
    std::vector<std::thread> callers;
    callers.emplace_back([&] { EXPECT_TRUE(flusher.flush(kFd + 3)); });
    while (log.size() < 3)
        std::this_thread::sleep_for(1ms);
    for (int fd = 4; fd <= 5; ++fd)
        callers.emplace_back([&, fd] { EXPECT_TRUE(flusher.flush(kFd + fd)); });
    EXPECT_TRUE(waitForWaiting(flusher, 2));
    gate.set(true);
    for (std::thread& t : callers)
        t.join();
    callers.clear();

    // Then three come one after another: the first waits for the others.
    for (int fd = 6; fd <= 8; ++fd) {
        callers.emplace_back([&, fd] { EXPECT_TRUE(flusher.flush(kFd + fd)); });
        std::this_thread::sleep_for(5ms);
    }
    for (std::thread& t : callers)
        t.join();
    EXPECT_LT(Clock::now() - start, 10s);  // three came: no wait for the window

    ASSERT_EQ(log.groups.size(), 5u);
    EXPECT_EQ(log.groups[3].size(), 2u);
    EXPECT_EQ(log.groups[4].size(), 3u);
}

}  // namespace
}  // namespace velumo
