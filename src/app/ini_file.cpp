#include "app/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace velumo {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string_view trim(std::string_view s) {
    const std::size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos)
        return {};
    const std::size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

// Folds ASCII letters by hand, so the locale plays no part and the bytes of multi-byte UTF-8
// characters pass unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// Cuts to at most `maxBytes` bytes, backing off to the start of a UTF-8
// character so that no half character remains.
std::string cutUtf8(std::string_view s, std::size_t maxBytes) {
    if (s.size() <= maxBytes)
        return std::string(s);
    // s[n] is the first byte left out. While it is a continuation byte, the cut lies inside a
    // character and moves left: for the bytes 61 C3 A9 and a limit of 2, s[2] is A9, so n drops to
    // 1 and only 61 remains.
    std::size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return std::string(s.substr(0, n));
}

bool hasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

int32_t parseLeadingInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The limit is one above INT32_MAX so that -2147483648 still comes out exactly. Stopping
        // here also keeps a long run of digits from overflowing the int64_t.
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            break;  // far enough to know it saturates
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

std::optional<IniFile> IniFile::load(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? std::optional<IniFile>(IniFile{}) : std::nullopt;
    struct stat st {};
    std::string data;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return fromText(data);
}

IniFile IniFile::fromText(std::string_view text) {
    IniFile f;
    std::size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        // Every CR before the line feed goes: one left on the line would
        // come back as part of the line end when the text is written.
        if (!raw.empty() && raw.back() == '\r') {
            while (!raw.empty() && raw.back() == '\r')
                raw.remove_suffix(1);
            if (first)
                f.eol_ = "\r\n";
        }
        f.lines_.push_back(parseLine(std::string(raw), first));
        first = false;
    }
    return f;
}

IniFile::Line IniFile::parseLine(std::string raw, bool first) {
    Line line;
    std::string_view body = raw;
    // The mark is hidden from body but stays in raw, so it is written back, and a "[Main]" behind
    // it still counts as a section.
    if (first && body.substr(0, kUtf8Bom.size()) == kUtf8Bom)
        body.remove_prefix(kUtf8Bom.size());
    const std::string_view t = trim(body);
    if (!t.empty() && t.front() == '[') {
        const std::size_t close = t.find(']');
        line.kind = Line::Section;
        // Text after the bracket is ignored, so "[ Main ] x" is named "Main"; without a closing
        // bracket the rest of the line is the name.
        line.section = std::string(trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
    } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
        const std::size_t eq = body.find('=');
        if (eq != std::string_view::npos) {
            line.kind = Line::Entry;
            line.key = std::string(trim(body.substr(0, eq)));
            std::size_t vs = eq + 1;
            while (vs < body.size() && kBlanks.find(body[vs]) != std::string_view::npos)
                ++vs;
            // The offset counts from the start of raw, not of body. For "a = 1" behind a byte
            // order mark, body starts at 3 and vs is 4, which gives 7.
            line.valueStart = static_cast<std::size_t>(body.data() - raw.data()) + vs;
        }
    }
    // body and t are views into raw, so the move has to wait until the names are copied out and
    // valueStart is computed.
    line.raw = std::move(raw);
    return line;
}

std::size_t IniFile::findSection(std::string_view section) const {
    for (std::size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].kind == Line::Section && sameName(lines_[i].section, section))
            return i;
    return std::string::npos;
}

std::size_t IniFile::sectionEnd(std::size_t head) const {
    std::size_t i = head + 1;
    while (i < lines_.size() && lines_[i].kind != Line::Section)
        ++i;
    return i;
}

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
    // Trimmed as set() trims them: a name set is found under the same name.
    section = trim(section);
    key = trim(key);
    const std::size_t head = findSection(section);
    if (head == std::string::npos)
        return std::nullopt;
    const std::size_t end = sectionEnd(head);
    for (std::size_t i = head + 1; i < end; ++i) {
        const Line& l = lines_[i];
        if (l.kind != Line::Entry || !sameName(l.key, key))
            continue;
        std::string_view v = trim(std::string_view(l.raw).substr(l.valueStart));
        // The size test keeps a lone quote character from matching itself as both ends of a pair.
        // Blanks inside the quotes survive, since trimming came first.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return std::string(v);
    }
    return std::nullopt;
}

std::string IniFile::getString(std::string_view section, std::string_view key,
                               std::string_view fallback, std::size_t maxBytes) const {
    std::optional<std::string> v = get(section, key);
    return cutUtf8(v ? std::string_view(*v) : fallback, maxBytes);
}

bool IniFile::set(std::string_view section, std::string_view key, std::string_view value) {
    const std::string_view k = trim(key);
    const std::string_view s = trim(section);
    // A key starting with '[', ';' or '#' would be read back as a section head or a comment. The
    // checks come before any change, so a refusal leaves the store as it was.
    if (k.empty() || hasLineBreak(section) || hasLineBreak(key) || hasLineBreak(value) ||
        k.find('=') != std::string_view::npos || s.find(']') != std::string_view::npos ||
        k.front() == '[' || k.front() == ';' || k.front() == '#')
        return false;

    std::size_t head = findSection(s);
    if (head == std::string::npos) {
        lines_.push_back(parseLine("[" + std::string(s) + "]", lines_.empty()));
        head = lines_.size() - 1;
    }
    const std::size_t end = sectionEnd(head);
    std::size_t insertAt = head + 1;
    for (std::size_t i = head + 1; i < end; ++i) {
        Line& l = lines_[i];
        if (l.kind == Line::Entry && sameName(l.key, k)) {
            // Everything before the value survives: "Key = 1" set to 2 becomes "Key = 2".
            // valueStart stays valid because that part does not change.
            l.raw = l.raw.substr(0, l.valueStart) + std::string(value);
            return true;
        }
        // Appended keys follow the last non-blank line of the section, so
        // that a blank line before the next section stays where it was.
        if (!trim(l.raw).empty())
            insertAt = i + 1;
    }
    // With "[A]", "x=1", a blank line and "[B]" at indexes 0 to 3, insertAt is 2, so the new key
    // lands between "x=1" and the blank line.
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt),
                  parseLine(std::string(k) + "=" + std::string(value), false));
    return true;
}

std::string IniFile::text() const {
    std::string out;
    for (const Line& l : lines_) {
        out += l.raw;
        out += eol_;
    }
    return out;
}

bool IniFile::save(const std::string& path) const {
    // The temporary file sits beside the target because rename() cannot cross file systems; the
    // process id keeps two processes from writing to the same one.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string data = text();
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    const bool written = done == data.size() && ::fsync(fd) == 0;
    // close() comes first in the chain so that the descriptor is released even after a failed
    // write. The rename is reached only once the data is written, synced and closed.
    if (::close(fd) != 0 || !written || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace velumo
