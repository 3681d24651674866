#pragma once
// The link bar's content from a link document: either one entry object or an
// array of them, each with "c" (command; only "show" shows it, a missing or
// non-string "c" counts as "show"), "u" (address) and "t" (text). A body that
// is not JSON is the bar's text itself.
//
// Everything here comes from the network, so the markup holds nothing but
// http/https anchors whose texts are escaped; a plain-text body stays plain
// text and is never interpreted as markup.
#include <string>
#include <string_view>

namespace velumo {

struct LinkBarText {
    enum class Kind {
        Keep,    // the bar keeps what it shows
        Markup,  // `text` is anchor markup as described above
        Plain,   // `text` is shown as it is, as plain text
    };
    Kind kind = Kind::Keep;
    std::string text;  // UTF-8
};

// True for http and https addresses with a host, and nothing else: the only
// links the bar shows and the only ones a click may open.
bool isOpenableLink(std::string_view url);

// `text` with & < > " ' written as character references.
std::string escapeMarkup(std::string_view text);

bool isValidUtf8(std::string_view text);

// A link document's bytes as UTF-8: a body that is valid UTF-8 as it is, any
// other body read as GB18030.
std::string linkBodyText(std::string_view body);

// What a downloaded body does to the bar. An empty body, a JSON syntax error
// or a document without a showable entry keep the bar.
LinkBarText linkBarFromBody(std::string_view body);

}  // namespace velumo
