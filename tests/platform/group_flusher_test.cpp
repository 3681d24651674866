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

// Descriptors no test process has open: the flushes below are scripted.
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

// Which thread flushed each file, in the order of the flushes.
struct SyncLog {
    std::mutex lock;
    std::vector<std::pair<int, std::thread::id>> calls;

    void add(int fd) {
        std::lock_guard l(lock);
        calls.emplace_back(fd, std::this_thread::get_id());
    }
    // Runs of flushes by one thread: the groups.
    std::vector<std::vector<int>> groups() {
        std::lock_guard l(lock);
        std::vector<std::vector<int>> out;
        std::thread::id last;
        for (const auto& [fd, by] : calls) {
            if (out.empty() || by != last)
                out.emplace_back();
            out.back().push_back(fd);
            last = by;
        }
        return out;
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

// Files that come while a flush runs wait for it to end, then go in one group.
TEST(GroupFlusher, FilesThatComeDuringAFlushShareTheNext) {
    SyncLog log;
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    GroupFlusher flusher(
        [&](int fd) {
            log.add(fd);
            if (fd == kFd + 1) {
                std::unique_lock l(gate);
                opened.wait(l, [&] { return open; });
            }
            return fd == kFd + 3 ? EIO : 0;
        },
        FlushGathering{.window = 0us});

    std::vector<bool> ok(5, false);  // by fd - kFd
    std::vector<std::thread> callers;
    callers.emplace_back([&] { ok[1] = flusher.flush(kFd + 1); });
    while (log.groups().empty())
        std::this_thread::sleep_for(1ms);
    for (int fd = 2; fd <= 4; ++fd)
        callers.emplace_back([&, fd] { ok[fd] = flusher.flush(kFd + fd); });
    ASSERT_TRUE(waitForWaiting(flusher, 3));
    {
        std::lock_guard l(gate);
        open = true;
    }
    opened.notify_all();
    for (std::thread& t : callers)
        t.join();

    const auto groups = log.groups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], std::vector<int>{kFd + 1});
    EXPECT_EQ(groups[1].size(), 3u);
    EXPECT_TRUE(ok[1] && ok[2] && ok[4]);
    EXPECT_FALSE(ok[3]);
}

// While flushes follow each other, the next one waits for enough files; a
// flush after a quiet time does not wait at all.
TEST(GroupFlusher, WhileFilesKeepComingAFlushWaitsForMore) {
    SyncLog log;
    GroupFlusher flusher(
        [&](int fd) {
            log.add(fd);
            return 0;
        },
        FlushGathering{.streak = 1h, .slowFlush = 0us, .window = 30s, .enough = 3});

    const auto start = Clock::now();
    EXPECT_TRUE(flusher.flush(kFd + 1));
    EXPECT_LT(Clock::now() - start, 10s);  // alone, after nothing: at once

    std::vector<std::thread> callers;
    for (int fd = 2; fd <= 4; ++fd) {
        callers.emplace_back([&, fd] { EXPECT_TRUE(flusher.flush(kFd + fd)); });
        std::this_thread::sleep_for(5ms);  // one after another, as files end
    }
    for (std::thread& t : callers)
        t.join();
    EXPECT_LT(Clock::now() - start, 10s);  // three came: no wait for the window

    const auto groups = log.groups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1].size(), 3u);
}

}  // namespace
}  // namespace velumo
