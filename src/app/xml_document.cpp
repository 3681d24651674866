#include "app/xml_document.h"

#include <cstdio>
#include <optional>
#include <vector>

namespace velumo {

namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr auto npos = std::string_view::npos;

std::string_view strip(std::string_view s) {
    std::size_t first = s.find_first_not_of(kBlanks);
    if (first == npos)
        return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

void report(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void reportFor(std::string_view prefix, const std::string& name) {
    report(std::string(prefix) + name + ">.\n");
}

// The text between the first `quote` at or after `from` and the next one at
// least two bytes further on, so that a declared value is never empty.
std::optional<std::string> declaredValue(std::string_view text, std::size_t from, char quote) {
    std::size_t open = text.find(quote, from);
    if (open == npos)
        return std::nullopt;
    std::size_t close = text.find(quote, open + 2);
    if (close == npos)
        return std::nullopt;
    return std::string(text.substr(open + 1, close - open - 1));
}

std::string declaredValue(std::string_view text, std::size_t from, const char* fallback) {
    if (auto value = declaredValue(text, from, '"'))
        return *value;
    if (auto value = declaredValue(text, from, '\''))
        return *value;
    return fallback;
}

// Tag text -> name and attributes. Returns the number of attributes read,
// or -1 when a value lacks a quote or something other than attributes
// follows the name. Each quote is looked for as a double quote first and an
// apostrophe only when there is none, whatever opened the value: Windows
// peers read their files this way, and we must read them as they do.
int parseTag(XmlElement& element, std::string_view tag) {
    element.clearAttributes();
    tag = strip(tag);
    std::size_t stop = tag.find_first_of(kBlanks);
    element.setName(std::string(tag.substr(0, stop)));
    if (stop == npos)
        return 0;
    int count = 0;
    for (;;) {
        std::size_t equals = tag.find('=', stop);
        if (equals == npos)
            return strip(tag.substr(stop)).empty() ? count : -1;
        std::size_t open = tag.find('"', equals + 1);
        if (open == npos)
            open = tag.find('\'', equals + 1);
        if (open == npos)
            return -1;
        std::size_t close = tag.find('"', open + 1);
        if (close == npos)
            close = tag.find('\'', open + 1);
        if (close == npos)
            return -1;
        element.addAttribute(std::string(strip(tag.substr(stop, equals - stop))),
                             std::string(strip(tag.substr(open + 1, close - open - 1))));
        ++count;
        stop = close + 1;
    }
}

}  // namespace

int XmlDocument::parse(const char* text) {
    if (!text)
        return -1;
    position_ = 0;
    text_ = text;
    readDeclaration();
    return parseDocument();
}

void XmlDocument::readDeclaration() {
    std::size_t version = text_.find("version");
    if (version == npos)
        return;
    version_ = declaredValue(text_, version, "1.0");
    std::size_t encoding = text_.find("encoding");
    if (encoding == npos)
        return;
    encoding_ = declaredValue(text_, encoding, "GB2312");
}

int XmlDocument::parseDocument() {
    std::string_view text = text_;
    std::size_t start = 0;
    std::size_t first = text.find_first_not_of(kBlanks);
    if (first != npos && text.compare(first, 2, "<?") == 0) {
        // Skips the declaration and any processing instructions after it.
        std::size_t end = text.rfind("?>");
        if (end != npos)
            start = end + 2;
    }
    std::size_t open = text.find('<', start);
    if (open == npos) {
        report("ERROR: It is not XML Document.\n");
        return -1;
    }
    std::size_t close = text.find('>', open + 1);
    if (close == npos || close - open < 2) {
        report("ERROR: There is no tag name int the XML root.\n");
        return -1;
    }
    root_.clearChildren();
    root_.setValue({}, 0);
    if (parseTag(root_, text.substr(open + 1, close - open - 1)) < 0)
        return -1;
    position_ = close + 1;
    if (text.rfind("/" + root_.name()) == npos) {
        report("ERROR: Root tag nomatch.\n");
        return -1;
    }
    return parseContent(root_);
}

bool XmlDocument::nextToken(std::string_view& textBefore, std::string_view& token) {
    std::string_view text = text_;
    std::size_t from = text.find_first_not_of(kBlanks, position_);
    if (from == npos)
        return false;
    std::size_t open = text.find('<', from);
    if (open == npos)
        return false;
    std::size_t close;
    if (text.compare(open, 9, "<![CDATA[") == 0) {
        std::size_t end = text.find("]]>", open + 9);
        if (end == npos)
            return false;
        close = end + 2;
    } else {
        close = text.find('>', open + 1);
        if (close == npos)
            return false;
    }
    textBefore = text.substr(from, open - from);
    token = text.substr(open + 1, close - open - 1);
    position_ = close + 1;
    return true;
}

int XmlDocument::parseContent(XmlElement& element) {
    // The open elements, innermost last; a loop instead of recursion so that
    // deeply nested input cannot exhaust the stack. Every token moves the
    // position forward, so the loop ends.
    std::vector<XmlElement*> open{&element};
    while (position_ < text_.size()) {
        XmlElement& current = *open.back();
        std::string_view before, token;
        if (!nextToken(before, token) || token.empty()) {
            reportFor("Error: Without a finish tag for <", current.name());
            return -1;
        }
        if (token.front() == '!') {
            if (token.size() >= 10 && token.starts_with("![CDATA[") && token.ends_with("]]"))
                current.setValue(std::string(token.substr(8, token.size() - 10)), 1);
            continue;  // comments and other declarations are skipped
        }
        if (token.front() == '/') {
            if (strip(token.substr(1)) != current.name()) {
                reportFor("ERROR: Can't find a end tag for <", current.name());
                return -1;
            }
            if (!before.empty())
                current.setValue(std::string(before), 0);
            open.pop_back();
            if (open.empty())
                return 0;
            continue;
        }
        XmlElement& child = current.appendChild();
        bool empty = token.back() == '/';
        if (empty)
            token.remove_suffix(1);
        if (parseTag(child, token) < 0)
            return -1;
        if (!empty)
            open.push_back(&child);
    }
    reportFor("Error: without a finish tag for <", open.back()->name());
    return -1;
}

int XmlPathReader::parse(const char* text) {
    current_ = nullptr;
    lastFound_ = nullptr;
    return XmlDocument::parse(text);
}

int XmlPathReader::loadFile(const std::filesystem::path& path) {
    // stdio rather than a stream: reading a folder must fail, not throw.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return -1;
    std::string data;
    char chunk[65536];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, file))
        data.append(chunk, n);
    std::fclose(file);
    if (data.empty())
        return -1;
    int result = parse(data.c_str());
    current_ = &root();
    return result;
}

const XmlElement* XmlPathReader::findByPath(std::string_view path) {
    const XmlElement* start = current_ ? current_ : &root();
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) {
        start = &root();
        path.remove_prefix(1);
    }
    const XmlElement* found = nullptr;
    for (std::size_t pos = 0; pos <= path.size();) {
        std::size_t slash = path.find('/', pos);
        if (slash == npos)
            slash = path.size();
        std::string_view segment = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (segment.empty())
            continue;
        found = nullptr;
        start->walk([&](const XmlElement& element) {
            if (element.name() != segment)
                return 0;
            found = &element;
            return 1;
        });
        if (!found)
            break;
        start = found;
    }
    lastFound_ = found;
    return found;
}

}  // namespace velumo
