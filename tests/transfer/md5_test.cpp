#include "transfer/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace velumo {
namespace {

// The usual 32-digit hex form of a digest: A, B, C, D, each little-endian.
std::string hexOf(const Md5::Words& words) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint32_t w : words)
        for (int byte = 0; byte < 4; ++byte) {
            const unsigned b = (w >> (8 * byte)) & 0xff;
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    return out;
}

std::string md5Hex(std::string_view data) { return hexOf(md5Words(data)); }

struct Vector {
    std::string input;
    const char* hex;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, RfcTestSuite) {
    for (const auto& v : kRfcVectors)
        EXPECT_EQ(md5Hex(v.input), v.hex) << "input \"" << v.input << '"';
}

// Lengths around the padding boundaries: 55 bytes still take the length in
// the same block, 56 need a second one; 64 and 65 cross a full block.
TEST(Md5, PaddingBoundaries) {
    const struct {
        std::size_t n;
        const char* hex;
    } cases[] = {
        {55, "04364420e25c512fd958a70738aa8f72"},
        {56, "668a72d5ba17f08e62dabcafad6db14b"},
        {63, "7dc2ca208106a2f703567bdff99d8981"},
        {64, "c1bb4f81d892b2d57947682aeb252456"},
        {65, "1bc932052302d074bdec39795fe00cf6"},
        {128, "d69cb61a6ee87200676eb0d4b90edbcb"},
        {1000, "398533d48111e9f664b1f64cb10c4b63"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5Hex(std::string(c.n, 'x')), c.hex) << c.n << " bytes";
}

TEST(Md5, PiecewiseUpdatesGiveTheSameDigest) {
    const std::string data(1000, 'x');
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
        Md5 md5;
        for (std::size_t at = 0; at < data.size(); at += piece)
            md5.update(std::string_view(data).substr(at, piece));
        EXPECT_EQ(hexOf(md5.finish()), "398533d48111e9f664b1f64cb10c4b63")
            << "pieces of " << piece;
    }
}

// The key form writes the state words as numbers: byte order within a word is
// reversed against the usual hex form, and leading zero nibbles vanish.
TEST(Md5Text, WordsAsNumbersWithoutLeadingZeros) {
    const struct {
        std::string input;
        const char* text;
    } cases[] = {
        // d41d8cd9 8f00b204 e9800998 ecf8427e: word B is 0x04b2008f.
        {"", "d98c1dd44b2008f980980e97e42f8ec"},
        {"abc", "98500190b04fd23c7d3f96d6727fe128"},
        // c3fcd3d7 6192e400 7dfb496c ca67e13b: word B is 0x00e49261.
        {"abcdefghijklmnopqrstuvwxyz", "d7d3fcc3e492616c49fb7d3be167ca"},
        // First word 0x0837f198: seven digits, 31 characters in all.
        {"20", "837f198c4940121e67b6875843b6a10"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5Text(c.input), c.text) << "input \"" << c.input << '"';
}

}  // namespace
}  // namespace velumo
