/*
 * Computes MD5 over data that may arrive in pieces, and writes the result in the text form the
 * transfer keys use. update cuts the input into 64-byte blocks and keeps the remainder in buffer_,
 * block mixes each one into state_, and finish sends the padding through update as well. Blocks
 * depend on the state left by those before them, so pieces must be given in order, and one object
 * serves one digest.
 */
#include "transfer/md5.h"

#include <algorithm>
#include <cstring>

#include "platform/little_endian.h"

namespace velumo {
namespace {

// Rows of eight, as the table is usually printed.
// clang-format off
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// clang-format on

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must be 1 to 31, since a shift by 32 is undefined; kShift stays within 4 to 23.
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// Reads exactly 64 bytes from p.
void Md5::block(const std::uint8_t* p) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = le::getU32(p + 4 * i);

    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    // The four rounds differ in their function and message order; a loop over
    // constant tables unrolls well at -O2.
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int k;
        // i >> 4 is the round, and & 15 wraps the message index: step 17 reads word (5 * 17 + 1) &
        // 15 = 6.
        switch (i >> 4) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            k = (5 * i + 1) & 15;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) & 15;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) & 15;
            break;
        }
        // f and the rotated sum need the old values, so a, which the sum still reads, is replaced
        // last.
        std::uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + x[k], kShift[i >> 4][i & 3]);
        a = t;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

// With 60 bytes buffered and 100 new ones, 4 complete the buffer, 64 are hashed straight from the
// caller's memory and 32 are kept.
void Md5::update(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    length_ += n;
    if (buffered_ > 0) {
        std::size_t take = std::min(n, buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, p, take);
        buffered_ += take;
        p += take;
        n -= take;
        // Returning here matters: the assignment at the end would set buffered_ to 0 and lose the
        // bytes just gathered.
        if (buffered_ < buffer_.size())
            return;
        block(buffer_.data());
        buffered_ = 0;
    }
    for (; n >= 64; p += 64, n -= 64)
        block(p);
    if (n > 0)
        std::memcpy(buffer_.data(), p, n);
    // Fewer than 64 bytes remain, so the buffer is never left full between calls.
    buffered_ = n;
}

void Md5::update(std::string_view data) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Md5::Words Md5::finish() {
    // Taken before the padding, which update adds to length_ too.
    const std::uint64_t bits = length_ * 8;
    // Room for the longest case: 56 buffered bytes need 64 of padding plus 8 of length.
    std::uint8_t pad[72] = {0x80};
    // Pad to 56 bytes mod 64, then the bit length, low byte first.
    std::size_t padLen = (buffered_ < 56 ? 56 : 120) - buffered_;
    le::putU64(pad + padLen, bits);
    update(std::span<const std::uint8_t>(pad, padLen + 8));
    return state_;
}

Md5::Words md5Words(std::string_view data) {
    Md5 md5;
    md5.update(data);
    return md5.finish();
}

// Words are written as numbers, highest digit first, so 0x67452301 gives "67452301", where the
// usual byte-wise digest shows "01234567".
std::string md5Text(std::string_view data) {
    std::string out;
    out.reserve(32);
    for (std::uint32_t w : md5Words(data)) {
        int shift = 28;
        // Stops at the last digit, so a zero word still gives "0"; 0x0000012f gives "12f".
        while (shift > 0 && (w >> shift) == 0)
            shift -= 4;
        for (; shift >= 0; shift -= 4)
            out += kHexDigits[(w >> shift) & 15];
    }
    return out;
}

}  // namespace velumo
