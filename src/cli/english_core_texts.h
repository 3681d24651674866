#pragma once
// The English texts of the core, made at build time from
// translations/velumo_en.ts (context "Core"): the one place they are kept.
#include <span>
#include <string_view>

namespace velumo {

struct CoreTextTranslation {
    std::string_view source;
    std::string_view translation;  // empty: not translated yet
};

std::span<const CoreTextTranslation> englishCoreTexts();

}  // namespace velumo
