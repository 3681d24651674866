#pragma once
// One element of a document read by XmlDocument. Names, values and attributes
// are the file's bytes exactly as they stand: no character conversion and no
// entity decoding (the host list is GB18030; its reader decodes).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velumo {

class XmlElement {
public:
    using Attributes = std::map<std::string, std::string, std::less<>>;
    using Visitor = std::function<int(const XmlElement&)>;

    XmlElement() = default;  // a root: no parent, depth 0
    virtual ~XmlElement();
    XmlElement(const XmlElement&) = delete;
    XmlElement& operator=(const XmlElement&) = delete;

    // Appends a new last child, linked to the former last child as siblings.
    XmlElement& appendChild(std::string name = {});
    void clearChildren();

    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    const std::string& value() const { return value_; }
    // 1 when the value came from a CDATA section, else 0.
    int cdata() const { return cdata_; }
    void setValue(std::string value, int cdata = 0);

    int depth() const { return depth_; }
    const XmlElement* parent() const { return parent_; }
    const XmlElement* nextSibling() const { return next_; }
    const XmlElement* previousSibling() const { return previous_; }
    const std::vector<std::unique_ptr<XmlElement>>& children() const { return children_; }

    const Attributes& attributes() const { return attributes_; }
    // Empty when the element has no attribute of that name.
    std::string attribute(std::string_view name) const;
    // A name already present keeps its first value (returns false then).
    bool addAttribute(std::string name, std::string value);
    void clearAttributes() { attributes_.clear(); }

    // No name: the first child. Otherwise the first child of that name
    // (exact bytes); with `recursive`, a child's own subtree is searched
    // before its next sibling.
    const XmlElement* findChild(std::optional<std::string_view> name = std::nullopt,
                                bool recursive = false) const;
    // Every direct child of that name, in document order.
    std::vector<const XmlElement*> childrenNamed(std::string_view name) const;
    // Pre-order over this element and its subtree; the first non-zero result
    // of `visit` stops the walk and is returned, else 0.
    int walk(const Visitor& visit) const;

private:
    std::string name_;
    std::string value_;
    int cdata_ = 0;
    int depth_ = 0;
    XmlElement* parent_ = nullptr;
    XmlElement* next_ = nullptr;
    XmlElement* previous_ = nullptr;
    std::vector<std::unique_ptr<XmlElement>> children_;
    Attributes attributes_;
};

}  // namespace velumo
