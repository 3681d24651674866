// The host list reader on arbitrary bytes: parse, then the path lookups the
// host list makes, on the tree that was built (complete or not).
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/xml_document.h"

using namespace velumo;

namespace {
// Touches every element so that dangling parts of the tree show.
std::size_t walk(const XmlElement& e, int depth) {
    std::size_t n = e.name().size() + e.value().size();
    if (depth > 200)
        return n;
    for (const auto& child : e.children())
        n += walk(*child, depth + 1);
    return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    XmlPathReader reader;
    reader.parse(text.c_str());
    walk(reader.root(), 0);
    for (const char* path : {"/hostlist", "/hostlist/item", "hostlist/item/cGuid", "\\a/b", "/", "", "//"}) {
        if (const XmlElement* e = reader.findByPath(path))
            walk(*e, 0);
    }
    // A second parse replaces the tree the lookups pointed into.
    reader.setCurrent(reader.findByPath("/hostlist"));
    reader.parse(text.c_str());
    if (const XmlElement* e = reader.findByPath("item"))
        walk(*e, 0);
    return 0;
}
