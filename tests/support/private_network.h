#pragma once
// Puts the calling test process into a network namespace of its own with
// only loopback up, so that programs it starts can bind the product port
// and sweep "their" subnets without reaching any real network, and parallel
// tests do not meet on 127.0.0.1.
#include <string>

namespace velumo::test {

// True on success; `why` says what failed. Call before starting threads.
bool enterPrivateNetwork(std::string* why = nullptr);

}  // namespace velumo::test

// Skips the current test when no private network can be had.
#define VELUMO_REQUIRE_PRIVATE_NETWORK()                              \
    do {                                                              \
        std::string why_;                                             \
        if (!::velumo::test::enterPrivateNetwork(&why_))              \
            GTEST_SKIP() << "no private network namespace: " << why_; \
    } while (0)
