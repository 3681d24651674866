#pragma once
// A small INI store that behaves like the Windows profile functions, so that
// a settings file edited by hand keeps working the way users expect:
// - section and key names compare case-insensitively (ASCII);
// - the first matching section, and in it the first matching key, wins;
// - keys and values are trimmed of blanks, one pair of matching quotes around
//   a value is dropped; lines beginning with ';' or '#' are comments;
// - writing a key replaces its value in place and keeps every other line of
//   the file byte for byte; a new key goes to the end of its section, a new
//   section to the end of the file.
// Texts are UTF-8; the file's own line ending (LF or CRLF) is kept.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velumo {

// Leading-integer parsing in the manner of atoi: optional blanks, an optional
// sign, then decimal digits up to the first non-digit; no digits give 0.
// Values beyond the 32-bit range saturate.
int32_t parseLeadingInt(std::string_view text);

class IniFile {
public:
    IniFile() = default;

    // Reads `path`. A missing file gives an empty store; a file that exists
    // but cannot be read gives nothing, so that it is not overwritten blindly.
    static std::optional<IniFile> load(const std::string& path);
    // Parses the text of a whole file.
    static IniFile fromText(std::string_view text);

    // The value of `key` in `section`, or nothing when either is absent.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    // Like GetPrivateProfileString: the value (or `fallback` when absent), cut
    // to at most `maxBytes` bytes without splitting a UTF-8 character.
    std::string getString(std::string_view section, std::string_view key,
                          std::string_view fallback, std::size_t maxBytes) const;

    // Sets `key` in `section`. Refuses (false) names and values that would
    // change the structure of the file: line breaks, or a key holding '=' or
    // a section holding ']'.
    bool set(std::string_view section, std::string_view key, std::string_view value);

    // The whole file as it would be written.
    std::string text() const;
    // Writes the file through a temporary file and a rename, so that a reader
    // sees either the old or the new file, never half of one.
    bool save(const std::string& path) const;

private:
    struct Line {
        std::string raw;             // the line as in the file, without its line ending
        std::string section;         // for a section line: its name
        std::string key;             // for an entry line: its key
        std::size_t valueStart = 0;  // for an entry line: where the value begins in raw
        enum Kind {
            Other,
            Section,
            Entry
        } kind = Other;
    };

    static Line parseLine(std::string raw, bool first);
    // Index of the first line of the first section named `section` (the
    // section line itself), or npos.
    std::size_t findSection(std::string_view section) const;
    // Index one past the last line of the section whose header is at `head`.
    std::size_t sectionEnd(std::size_t head) const;

    std::vector<Line> lines_;
    std::string eol_ = "\n";
};

}  // namespace velumo
