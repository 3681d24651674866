/*
 * Converts text to and from its escaped form for markup and XML. escapeXmlText builds on
 * escapeEntities and then treats control characters byte by byte. unescapeXmlText scans once from
 * left to right, trying the named references first and then characterReference, whose code point
 * appendUtf8 encodes. Whatever is not recognised is copied unchanged.
 */
#include "platform/entities.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

namespace velumo {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Lead byte first, then six bits per following byte: 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 |
// 0x29). The range is not checked here; characterReference has done that.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The characters of XML 1.0.
bool isXmlCharacter(std::uint32_t cp) {
    // The gaps leave out the surrogates D800 to DFFF, which have no valid UTF-8 form, as well as
    // FFFE and FFFF.
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// "&#N;" or "&#xH;" at the start of `text`: the code point and the length.
std::optional<std::pair<std::uint32_t, std::size_t>> characterReference(std::string_view text) {
    if (!text.starts_with("&#"))
        return std::nullopt;
    const bool hex = text.size() > 2 && (text[2] == 'x' || text[2] == 'X');
    const std::size_t digits = hex ? 3 : 2;
    const std::size_t end = text.find(';', digits);
    // One to eight digits are accepted, so the value fits 32 bits in either base. "&#;" has none
    // and is refused.
    if (end == std::string_view::npos || end == digits || end > digits + 8)
        return std::nullopt;
    std::uint32_t cp = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + digits, text.data() + end, cp, hex ? 16 : 10);
    // from_chars stops at the first character that is no digit, so "&#12a;" ends short of the ';'
    // and is refused.
    if (ec != std::errc() || ptr != text.data() + end || !isXmlCharacter(cp))
        return std::nullopt;
    // For "&#65;" `end` is 4, which gives code point 65 and length 5.
    return std::pair{cp, end + 1};
}

}  // namespace

std::string escapeEntities(std::string_view text, std::string_view apostrophe) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += apostrophe; break;
        default: out += c;
        }
    }
    return out;
}

std::string escapeXmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // The entities come first; the other way round, the '&' of an added "&#9;" would be escaped
    // again.
    for (char c : escapeEntities(text, "&apos;")) {
        // Where char is signed, the bytes of a multi-byte character are negative and would pass
        // for controls below 0x20.
        const auto u = static_cast<unsigned char>(c);
        if (u == 0x9 || u == 0xA || u == 0xD)
            out += "&#" + std::to_string(u) + ";";
        else if (u < 0x20)
            out += kReplacementCharacter;
        else
            out += c;
    }
    return out;
}

std::string unescapeXmlText(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kReferences[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '&') {
            const std::string_view rest = text.substr(i);
            bool replaced = false;
            for (const auto& [reference, c] : kReferences) {
                if (rest.starts_with(reference)) {
                    out += c;
                    // Moves past the whole reference, so its result is never read again:
                    // "&amp;lt;" gives '&', and then "lt;" is copied as plain text.
                    i += reference.size();
                    replaced = true;
                    break;
                }
            }
            if (replaced)
                continue;
            if (const auto ref = characterReference(rest)) {
                appendUtf8(out, ref->first);
                i += ref->second;
                continue;
            }
        }
        // Also takes a '&' that starts no known reference.
        out += text[i++];
    }
    return out;
}

}  // namespace velumo
