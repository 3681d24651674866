/*
 * Writes and reads the values of desktop entry files, which carry two layers of escaping on an
 * Exec line. execValue quotes each argument first and then escapes the whole line as a string
 * value; parseExecValue undoes the layers in the opposite order. KeyFile splits the text into
 * groups and keys and stores the values still escaped. An Exec value therefore goes from raw() to
 * parseExecValue, since text() would already remove the outer layer and it would be unescaped
 * twice.
 */
#include "app/desktop_entry.h"

namespace velumo {
namespace {

// Takes an unsigned byte so that UTF-8 bytes from 0x80 up do not compare as negative and count as
// control characters.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool isReserved(char c) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    return reserved.find(c) != std::string_view::npos;
}

// Escapes that a double-quoted Exec argument needs.
bool escapedInQuotes(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

// A pair becomes one percent sign and both are consumed, so "50%%" gives "50%"; a single one, as
// in "%f", stays as it is.
std::string undoublePercent(const std::string& arg) {
    std::string out;
    for (std::size_t i = 0; i < arg.size(); ++i) {
        out += arg[i];
        if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%')
            ++i;
    }
    return out;
}

std::string_view trim(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos)
        return {};
    const std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string escapeValue(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        // Only a leading space needs the escape, because KeyFile strips blanks after the '=';
        // later spaces survive as they are.
        case ' ': out += i == 0 ? "\\s" : " "; break;
        default: out += c;
        }
    }
    return out;
}

std::string unescapeValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char n = value[++i];
        switch (n) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default:  // not a string escape: kept for the Exec quoting rules
            out += '\\';
            out += n;
        }
    }
    return out;
}

std::optional<std::string> quoteExecArgument(std::string_view arg) {
    // An empty argument must be written as "" or it would vanish between the separating spaces.
    bool quote = arg.empty();
    for (char c : arg) {
        // No quoting is attempted for control characters; one of them makes the whole argument,
        // and with it execValue, fail.
        if (isControl(static_cast<unsigned char>(c)))
            return std::nullopt;
        quote = quote || isReserved(c);
    }
    std::string out;
    if (quote)
        out += '"';
    for (char c : arg) {
        if (quote && escapedInQuotes(c))
            out += '\\';
        out += c;
        // Doubled with or without quotes, so that a literal percent sign is not taken for a field
        // code.
        if (c == '%')
            out += '%';
    }
    if (quote)
        out += '"';
    return out;
}

std::optional<std::string> execValue(const std::vector<std::string>& args, std::string_view fieldCode) {
    std::string line;
    for (const std::string& a : args) {
        const std::optional<std::string> q = quoteExecArgument(a);
        if (!q)
            return std::nullopt;
        if (!line.empty())
            line += ' ';
        line += *q;
    }
    // Added unquoted and with its percent sign single, so that it remains a field code and not a
    // literal argument.
    if (!fieldCode.empty()) {
        line += ' ';
        line += fieldCode;
    }
    // Escaping last doubles the backslashes that quoting added: the argument $x becomes "\$x" and
    // is stored as "\\$x".
    return escapeValue(line);
}

std::optional<std::vector<std::string>> parseExecValue(std::string_view value) {
    const std::string line = unescapeValue(value);
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string arg;
        // A quote opens a quoted argument only at the argument's start; further on in an unquoted
        // one it is an ordinary character.
        if (line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // The backslash is dropped only before a character that quoteExecArgument would
                // escape; before any other it stays part of the argument.
                if (c == '\\' && i < line.size() && escapedInQuotes(line[i]))
                    arg += line[i++];
                else
                    arg += c;
            }
            if (!closed)
                return std::nullopt;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                arg += line[i++];
        }
        args.push_back(undoublePercent(arg));
    }
    if (args.empty())
        return std::nullopt;
    return args;
}

KeyFile::KeyFile(std::string_view text) {
    std::string group;
    std::size_t pos = 0;
    // The bound includes text.size(), but a last line without a newline is read just once: its end
    // is text.size(), so pos moves one past it and the loop stops.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::string_view t = trim(line);
        if (t.empty() || t.front() == '#')
            continue;
        if (t.front() == '[' && t.back() == ']') {
            // An empty header "[]" leaves the group empty, so the keys below it are skipped like
            // those before the first header.
            group = std::string(t.substr(1, t.size() - 2));
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || group.empty())
            continue;
        const std::string key(trim(line.substr(0, eq)));
        // Cut from the untrimmed line, so trailing blanks belong to the value: "Name = a " gives
        // the key "Name" and the value "a " with its last space.
        std::string_view value = line.substr(eq + 1);
        const std::size_t start = value.find_first_not_of(" \t");
        value = start == std::string_view::npos ? std::string_view() : value.substr(start);
        // The first of a repeated key counts.
        values_.emplace(std::make_pair(group, key), std::string(value));
    }
}

std::optional<std::string> KeyFile::raw(const std::string& group, const std::string& key) const {
    const auto it = values_.find({group, key});
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::string> KeyFile::text(const std::string& group, const std::string& key) const {
    std::optional<std::string> v = raw(group, key);
    // An absent key stays nullopt, distinct from a key that is present with an empty value.
    if (v)
        *v = unescapeValue(*v);
    return v;
}

}  // namespace velumo
