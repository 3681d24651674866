/*
 * Writes control bytes as \x and two hex digits, so a newline becomes \x0a; bytes from 0x80 up
 * pass unchanged, which keeps UTF-8 intact.
 */
#include "cli/terminal_text.h"

namespace velumo {

std::string printable(std::string_view text) {
    static const char* const hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace velumo
