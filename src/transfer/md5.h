#pragma once
// MD5 (RFC 1321), our own: the transfer keys are MD5 digests written in a
// form of their own (md5Text), so the state words are exposed as numbers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velumo {

class Md5 {
public:
    using Words = std::array<std::uint32_t, 4>;  // final state A, B, C, D

    Md5() = default;

    void update(std::span<const std::uint8_t> data);
    void update(std::string_view data);
    // Pads and returns the final state; the object must not be updated again.
    Words finish();

private:
    void block(const std::uint8_t* p);

    Words state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    std::uint64_t length_ = 0;  // bytes so far
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
};

Md5::Words md5Words(std::string_view data);
// The form used by the transfer keys: the four state words A, B, C, D, each as
// a number in lowercase hex without leading zeros, concatenated (4 to 32
// characters).
std::string md5Text(std::string_view data);

}  // namespace velumo
