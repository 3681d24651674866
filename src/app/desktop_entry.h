#pragma once
// The key files of the freedesktop.org Desktop Entry format: the escapes of
// string values, the quoting of Exec arguments, and a reader for one value.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velumo {

// A string value as written after "Key=": backslash, newline, tab, return
// and a leading space escaped.
std::string escapeValue(std::string_view text);
std::string unescapeValue(std::string_view value);

// One Exec argument, quoted when it holds a reserved character and with '%'
// doubled. Nothing for a text with control characters, which no reader
// takes back unchanged.
std::optional<std::string> quoteExecArgument(std::string_view arg);

// The whole Exec value for the file (already escaped), `fieldCode` (e.g.
// "%F") appended unquoted when not empty. Nothing when an argument cannot
// be written.
std::optional<std::string> execValue(const std::vector<std::string>& args,
                                     std::string_view fieldCode = {});

// The arguments of an Exec value as it stands in the file; field codes stay
// as they are ("%F"). Nothing for an unterminated quote or an empty value.
std::optional<std::vector<std::string>> parseExecValue(std::string_view value);

class KeyFile {
public:
    explicit KeyFile(std::string_view text);
    // The raw value (escapes not undone) of `key` in `group`.
    std::optional<std::string> raw(const std::string& group, const std::string& key) const;
    // The value with the string escapes undone.
    std::optional<std::string> text(const std::string& group, const std::string& key) const;

private:
    std::map<std::pair<std::string, std::string>, std::string> values_;
};

}  // namespace velumo
