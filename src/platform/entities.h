#pragma once
// Escaping of the five characters that markup and XML reserve, and of the
// control characters that an XML file cannot hold as they are.
#include <string>
#include <string_view>

namespace velumo {

// `&`, `<`, `>` and `"` become their entity references; `'` becomes
// `apostrophe` (XML files want "&apos;", rich text "&#39;").
std::string escapeEntities(std::string_view text, std::string_view apostrophe);

// A UTF-8 text as an XML 1.0 value: the five reserved characters as entity
// references, tab, LF and CR as character references (so that no line break
// of the file and no attribute normalisation changes them), and the other
// C0 controls, which XML 1.0 forbids even as references, as U+FFFD.
std::string escapeXmlText(std::string_view text);

// The five entity references and decimal or hexadecimal character
// references back to UTF-8, in one pass ("&amp;lt;" reads as "&lt;"). A
// reference to a code point that is no character stays as it is.
std::string unescapeXmlText(std::string_view text);

}  // namespace velumo
