#pragma once
// The first bytes of the presence targets' inputs, shared with the seed
// generator.
//
// presence_service: byte 0 picks the sender (bits 0-1: the stored host, a
// stranger, the contacted host, another stranger) and the answer flag (bits
// 2-3: 1, 0, -1, 1); byte 1 is how much the listener read ahead (0: all the
// sender wrote, up to its limit); the rest is what the sender writes.
//
// presence_client: byte 0 picks the exchange (kExchanges), byte 1 the
// peer's address (the stored host, the contacted one, a stranger); the rest is
// the peer's answer.
#include <cstdint>

namespace velumo::fuzz::presence_script {

inline constexpr int kSenders = 4;
inline constexpr std::int32_t kAnswerFlags[] = {1, 0, -1, 1};

enum Exchange : std::uint8_t {
    kAliveProbe,
    kInfoExchange,
    kCounterSync,
    kRecordSwap,
    kServiceProbe,
    kExchanges
};

}  // namespace velumo::fuzz::presence_script
