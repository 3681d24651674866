#pragma once
// Escaping of the five characters that markup and XML reserve.
#include <string>
#include <string_view>

namespace velumo {

// `&`, `<`, `>` and `"` become their entity references; `'` becomes
// `apostrophe` (XML files want "&apos;", rich text "&#39;").
std::string escapeEntities(std::string_view text, std::string_view apostrophe);

}  // namespace velumo
