#pragma once
// Host records on their way into the user-record pipe, from threads that
// must not wait for it (the engine's worker, a connection being served).
// The pipe serves one publisher at a time: when a room stops together, a
// notice that gives up after a number of tries is lost and a host that has
// gone stays online. Queued, each record waits its turn for as long as the
// pipe is busy; a newer record of a host replaces the one of it still
// waiting, so the pipe gets the latest word about every host.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "hosts/host_record.h"
#include "platform/stop_signal.h"

namespace velumo {

class NoticeQueue {
public:
    static constexpr std::size_t kCapacity = 1024;
    // Between two tries of a busy pipe; after kPatientTries failed ones in a
    // row (seconds of a pipe that is not there), kSlowRetryMs.
    static constexpr int kRetryMs = 20;
    static constexpr int kPatientTries = 250;
    static constexpr int kSlowRetryMs = 250;

    // `pipeFolder` as for MessagePipe (empty: the runtime folder).
    NoticeQueue(std::string pipeFolder, std::string pipeName, std::size_t capacity = kCapacity);
    ~NoticeQueue();  // stop(0)
    NoticeQueue(const NoticeQueue&) = delete;
    NoticeQueue& operator=(const NoticeQueue&) = delete;

    // Queues `record` for the pipe; the thread starts with the first one.
    // False when the queue is full or stopped.
    bool push(const HostRecord& record);
    // Publishes what waits for up to `drainMs`, then ends the thread;
    // later pushes are refused.
    void stop(int drainMs = 0);
    // Records waiting or being published.
    std::size_t pending() const;

private:
    struct Entry {
        std::string key;  // identity of the host
        HostRecord record;
    };
    void run();

    const std::string folder_;
    const std::string name_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> waiting_;
    bool publishing_ = false;
    bool closed_ = false;
    StopSignal stop_;
    std::thread thread_;
};

}  // namespace velumo
