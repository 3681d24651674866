#pragma once
// Looking again for a short moment before going to sleep. A transfer is a
// chain of small steps handed between threads and peers; on a virtual
// machine a sleep and its wake-up cost several times a whole loopback round
// trip, while the thing waited for usually comes within microseconds.
#include <chrono>
#include <cstdlib>
#include <thread>

namespace velumo {

inline constexpr std::chrono::microseconds kBriefSpin{50};

// How long a spin lasts: kBriefSpin, or VELUMO_BRIEF_SPIN_US (0 switches the
// spins off), read once. The setting is there for the benchmark, which
// weighs what the spins cost against what they gain.
inline std::chrono::microseconds briefSpinTime() {
    static const std::chrono::microseconds time = [] {
        const char* v = std::getenv("VELUMO_BRIEF_SPIN_US");
        if (!v || !*v)
            return kBriefSpin;
        char* end = nullptr;
        const long us = std::strtol(v, &end, 10);
        return *end == '\0' && us >= 0 && us <= 10000 ? std::chrono::microseconds(us) : kBriefSpin;
    }();
    return time;
}

// Calls `ready` until it returns true or the spin time has passed; returns
// whether it did. It yields between the looks: the thread it waits for may
// share the CPU, and a spin that held it would only delay the answer.
template <class Ready>
bool spinBriefly(Ready&& ready) {
    using Clock = std::chrono::steady_clock;
    const auto spin = briefSpinTime();
    if (spin.count() == 0)
        return ready();
    const auto end = Clock::now() + spin;
    do {
        if (ready())
            return true;
        std::this_thread::yield();
    } while (Clock::now() < end);
    return false;
}

}  // namespace velumo
