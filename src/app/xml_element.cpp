#include "app/xml_element.h"

namespace velumo {

XmlElement::~XmlElement() {
    clearChildren();
}

XmlElement& XmlElement::appendChild(std::string name) {
    auto child = std::make_unique<XmlElement>();
    child->name_ = std::move(name);
    child->parent_ = this;
    child->depth_ = depth_ + 1;
    if (!children_.empty()) {
        children_.back()->next_ = child.get();
        child->previous_ = children_.back().get();
    }
    children_.push_back(std::move(child));
    return *children_.back();
}

void XmlElement::clearChildren() {
    // Flattened on purpose: a file of deeply nested tags must not exhaust the
    // stack through nested destructors.
    std::vector<std::unique_ptr<XmlElement>> pending = std::move(children_);
    children_.clear();
    while (!pending.empty()) {
        std::unique_ptr<XmlElement> element = std::move(pending.back());
        pending.pop_back();
        for (auto& child : element->children_)
            pending.push_back(std::move(child));
        element->children_.clear();
    }
}

void XmlElement::setValue(std::string value, int cdata) {
    value_ = std::move(value);
    cdata_ = cdata;
}

std::string XmlElement::attribute(std::string_view name) const {
    auto it = attributes_.find(name);
    return it == attributes_.end() ? std::string() : it->second;
}

bool XmlElement::addAttribute(std::string name, std::string value) {
    return attributes_.emplace(std::move(name), std::move(value)).second;
}

const XmlElement* XmlElement::findChild(std::optional<std::string_view> name, bool recursive) const {
    if (!name)
        return children_.empty() ? nullptr : children_.front().get();
    if (!recursive) {
        for (const auto& child : children_)
            if (child->name_ == *name)
                return child.get();
        return nullptr;
    }
    const XmlElement* found = nullptr;
    walk([&](const XmlElement& element) {
        if (&element == this || element.name_ != *name)
            return 0;
        found = &element;
        return 1;
    });
    return found;
}

std::vector<const XmlElement*> XmlElement::childrenNamed(std::string_view name) const {
    std::vector<const XmlElement*> list;
    for (const auto& child : children_)
        if (child->name_ == name)
            list.push_back(child.get());
    return list;
}

int XmlElement::walk(const Visitor& visit) const {
    // An explicit stack instead of recursion, for the same reason as above.
    std::vector<const XmlElement*> pending{this};
    while (!pending.empty()) {
        const XmlElement* element = pending.back();
        pending.pop_back();
        if (int result = visit(*element))
            return result;
        for (auto it = element->children_.rbegin(); it != element->children_.rend(); ++it)
            pending.push_back(it->get());
    }
    return 0;
}

}  // namespace velumo
