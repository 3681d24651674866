// Inputs the fuzzers found, kept as cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/encoding.h"

namespace velumo {
namespace {

// A text whose last character is cut short must not be read past its end:
// the view below ends inside a four-byte character, and the bytes after it
// belong to someone else.
TEST(CopyFixedGbRegression, CharacterCutShortAtTheEndStaysOut) {
    struct Case {
        std::string_view bytes;  // the whole buffer
        std::size_t viewed;      // how much of it is the text
        std::string field;       // what the field must hold
    };
    const Case cases[] = {
        {"A\x81\x30XYZ", 3, "A"},                        // four-byte form, two bytes present
        {"A\x81\x30\x81XY", 4, "A"},                     // four-byte form, three bytes present
        {"\x81\x30", 2, ""},                             // nothing but the cut character
        {"A\xB0XYZ", 2, "A\xB0"},                        // a lone lead byte at the end stays a byte
        {"A\x81\x30\x81\x30Z", 5, "A\x81\x30\x81\x30"},  // complete: copied
    };
    for (const Case& c : cases) {
        char field[16];
        std::memset(field, 'Q', sizeof field);
        copyFixedGb(field, sizeof field, c.bytes.substr(0, c.viewed));
        EXPECT_EQ(readFixed(field, sizeof field), c.field) << c.viewed;
    }
}

}  // namespace
}  // namespace velumo
