#pragma once
// The optional edition file "config.ini" beside the executable. Layout: two
// 32-bit words and a 32-byte text that are not interpreted, then from offset
// 40 a scrambled GB18030 text "name|edition|title|" that ends at the first
// zero byte or at the end of the file.
#include <cstdint>
#include <string>
#include <string_view>

namespace velumo {

// Each byte of the text is stored as (plain + offset) mod 256. The text ends
// at the first zero byte of the file, so the offset must not turn a text byte
// into zero: 1 maps only 0xFF there, which no GB18030 text contains.
inline constexpr uint8_t kEditionScrambleOffset = 0x01;
// A name field this long or longer makes the file void.
inline constexpr std::size_t kEditionNameLimit = 100;
inline constexpr int32_t kDefaultEdition = 1;

struct EditionFile {
    enum class State {
        Absent,      // no file (or not a regular file): the default edition
        Ignored,     // a file whose text does not have the expected form
        Read,        // `edition` holds the number of the file
        Unreadable,  // the file exists but could not be read
    };
    State state = State::Absent;
    int32_t edition = kDefaultEdition;
};

// Reads and interprets the edition file at `path`.
EditionFile readEditionFile(const std::string& path);

// Interprets an unscrambled text. Only field 2 matters; when its closing '|'
// is missing the default edition stays.
EditionFile interpretEditionText(std::string_view plain);

// The bytes of an edition file, for the tool that makes them and for tests.
// `name` and `title` are UTF-8 and stored as GB18030.
std::string makeEditionFile(std::string_view name, int32_t edition, std::string_view title);

}  // namespace velumo
