#pragma once
// Stand-ins for the window side of a hand-off: a record of the texts it was
// given, a window thread that runs posted tasks, and a window thread that
// never gets round to them.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velumo::test {

class TextSink {
public:
    void add(const std::string& text);
    std::function<void(const std::string&)> handler();
    std::vector<std::string> texts() const;
    // Until `count` texts came, at most `timeoutMs`.
    bool waitFor(std::size_t count, int timeoutMs = 5000) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> texts_;
};

// Runs posted tasks one after another on a thread of its own.
class TaskThread {
public:
    TaskThread();
    ~TaskThread();  // runs what is queued, then ends
    std::function<void(std::function<void()>)> poster();
    std::thread::id id() const { return thread_.get_id(); }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool done_ = false;
    std::thread thread_;
};

// Keeps posted tasks without running them until told.
class HeldTasks {
public:
    std::function<void(std::function<void()>)> poster();
    bool waitForTask(int timeoutMs = 5000);
    void runAll();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::function<void()>> tasks_;
};

}  // namespace velumo::test
