// The link document reader on arbitrary bodies. Whatever it makes of them,
// markup may only hold anchors to openable links with escaped texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/link_bar.h"

using namespace velumo;

// The JSON reader is a system library built without frame pointers: past its
// frames the fast unwinder reads stray words, so nearly every allocation's
// stack is new to the sanitizer's stack depot, which is never freed and grew
// about 1 KB an input until the run stopped out of memory. Two frames still
// name the allocating call; the slow unwinder would cost nine tenths of the
// speed.
extern "C" const char* __asan_default_options() { return "malloc_context_size=2"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const LinkBarText bar = linkBarFromBody(body);
    if (!isValidUtf8(bar.text))
        std::abort();
    if (bar.kind == LinkBarText::Kind::Markup) {
        // No markup of the peer's own: every '<' opens one of our anchors.
        for (std::size_t at = bar.text.find('<'); at != std::string_view::npos; at = bar.text.find('<', at + 1)) {
            const std::string_view rest = std::string_view(bar.text).substr(at);
            if (rest.substr(0, 9) != "<a href=\"" && rest.substr(0, 4) != "</a>")
                std::abort();
        }
    }
    isOpenableLink(body);
    escapeMarkup(body);
    linkBodyText(body);
    return 0;
}
