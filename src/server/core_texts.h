#pragma once
// The texts the core records on transfers or asks a front end to show, in
// their source language (Chinese, the system's own words). The front ends
// show them in the user's language through the .ts files of translations/
// (context "Core").
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace velumo {

inline constexpr const char* kCoreTextContext = "Core";

// Every text marked VELUMO_TRANSLATABLE in the core.
std::span<const std::string_view> coreTexts();

// `text` in the user's language. `translate` gives one text of coreTexts()
// in it. A text the core built of several (a refusal and its path, two
// causes joined) is translated piece by piece: known texts that follow one
// another, or follow a path and ", "; the rest (paths, the system's own
// words) stays as it is.
std::string translatedCoreText(std::string_view text,
                               const std::function<std::string(std::string_view source)>& translate);

}  // namespace velumo
