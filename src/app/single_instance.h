#pragma once
// One running instance per user: the first instance holds a lock on a file
// in the instance folder (the runtime folder) for its whole life; a later
// instance sees it held, hands its command line to the running one and ends.
#include "app/handoff.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace velumo {

// Names the lock file, as it names the mutex of the Windows program.
inline constexpr const char* kSingleInstanceName = "__Q4RW_VELUMOT__";

// A command line of at most this many characters names no path: it is
// neither handed off nor kept.
inline constexpr std::size_t kShortCommandLine = 4;

// An flock on the lock file, taken at construction and held until
// destruction. The system drops it when the process ends in any way, so a
// file left behind by a dead instance never blocks a new one.
class SingleInstanceLock {
public:
    enum class State {
        Acquired,       // this is the only instance
        HeldElsewhere,  // another instance is running
        Unavailable,    // no lock file could be made: nothing to tell
    };

    explicit SingleInstanceLock(const std::string& folder);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    State state() const { return state_; }

private:
    int fd_ = -1;
    State state_ = State::Unavailable;
};

struct InstanceTiming {
    int retries = 100;  // looks for a receiver that is not up yet
    int waitMs = 100;   // before each look
    int handOffTimeoutMs = kHandOffTimeoutMs;
};

// The second instance's part. Brings the running instance to the front (an
// empty hand-off) when the command line is short, and only when the running
// instance's receiver is there already; otherwise waits for the receiver
// (timing.retries looks, timing.waitMs apart) and hands the command line over,
// returning once the running instance has handled it. False when nothing
// reached the running instance.
bool handOffToRunningInstance(const std::string& folder, const std::string& commandLine,
                              const InstanceTiming& timing = {});

// Characters (code points) of a UTF-8 text.
std::size_t characterCount(std::string_view utf8);

}  // namespace velumo
