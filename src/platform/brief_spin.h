#pragma once
// Looking again for a short moment before going to sleep. A transfer is a
// chain of small steps handed between threads and peers; on a virtual
// machine a sleep and its wake-up cost several times a whole loopback round
// trip, while the thing waited for usually comes within microseconds.
#include <chrono>
#include <thread>

namespace velumo {

inline constexpr std::chrono::microseconds kBriefSpin{50};

// Calls `ready` until it returns true or kBriefSpin has passed; returns
// whether it did. It yields between the looks: the thread it waits for may
// share the CPU, and a spin that held it would only delay the answer.
template <class Ready>
bool spinBriefly(Ready&& ready) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + kBriefSpin;
    do {
        if (ready())
            return true;
        std::this_thread::yield();
    } while (Clock::now() < end);
    return false;
}

}  // namespace velumo
