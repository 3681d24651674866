#pragma once
// A small, lenient XML reader for the files Windows peers write (HostList.xml).
// It knows elements, quoted attributes, text values, CDATA sections and the
// declaration; comments and other <!...> declarations are skipped; there is
// no mixed content: only the text directly before an element's closing tag
// becomes its value. It works on bytes and never converts encodings.
//
// Failures return -1; the reason goes to standard error as one line (standard
// output carries the program's own lines), and the tree built up to the
// failure stays in place.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/xml_element.h"

namespace velumo {

class XmlDocument {
public:
    XmlDocument() = default;
    virtual ~XmlDocument() = default;
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Reads the declaration and the document from a NUL-terminated text.
    // 0 on success, -1 on failure (and for a null text, silently). Virtual so
    // that a derived reader can drop its references into the old tree.
    virtual int parse(const char* text);

    XmlElement& root() { return root_; }
    const XmlElement& root() const { return root_; }
    // From the declaration; they keep their former values when the text has
    // no "version" keyword.
    const std::string& version() const { return version_; }
    const std::string& encoding() const { return encoding_; }

private:
    void readDeclaration();
    int parseDocument();
    int parseContent(XmlElement& element);
    bool nextToken(std::string_view& textBefore, std::string_view& token);

    std::size_t position_ = 0;
    std::string text_;
    std::string version_ = "1.0";
    std::string encoding_ = "GB2312";  // recorded only
    XmlElement root_;
};

// A document with slash-separated path lookups, as the host list uses it.
class XmlPathReader : public XmlDocument {
public:
    // Reads the whole file and parses it; the current element becomes the
    // root. -1 when the file cannot be opened or is empty (silently), else
    // the parse result. The text ends at the first NUL byte of the file.
    int loadFile(const std::filesystem::path& path);
    // Also forgets the current and last found elements: the new tree
    // replaces the elements they point to.
    int parse(const char* text) override;

    // "/a/b" (or "\a/b") starts at the root, "a/b" at the current element.
    // Each segment takes the first element of that name in a pre-order walk
    // of the previous segment's element, that element included. None when a
    // segment is not found or the path has no segment.
    const XmlElement* findByPath(std::string_view path);

    const XmlElement* current() const { return current_; }
    // Start of relative lookups; none means the root.
    void setCurrent(const XmlElement* element) { current_ = element; }
    const XmlElement* lastFound() const { return lastFound_; }

private:
    const XmlElement* current_ = nullptr;
    const XmlElement* lastFound_ = nullptr;
};

}  // namespace velumo
