/*
 * Chooses the wording in which core texts and failure reasons are printed; failureText builds on
 * shownCoreText, and neither keeps state.
 */
#include "cli/shown_text.h"

#include <algorithm>
#include <span>

#include "cli/english_core_texts.h"
#include "platform/user_language.h"
#include "server/core_texts.h"

namespace velumo {

std::string shownCoreText(std::string_view text) {
    if (userLanguageIsChinese())
        return std::string(text);
    // A source text without a table entry, or with an empty translation, comes out as it is.
    return translatedCoreText(text, [](std::string_view source) {
        const std::span<const CoreTextTranslation> table = englishCoreTexts();
        const auto it = std::find_if(table.begin(), table.end(),
                                     [&](const CoreTextTranslation& t) { return t.source == source; });
        return std::string(it != table.end() && !it->translation.empty() ? it->translation : source);
    });
}

const char* originWord(ReasonOrigin origin) {
    switch (origin) {
    case ReasonOrigin::kThisMachine:
        return "this machine";
    case ReasonOrigin::kPeer:
        return "peer";
    case ReasonOrigin::kUnknown:
        break;
    }
    return "";
}

// A system error wins over the message, which is then not shown. File "a.txt", error 0, an
// untranslated message "m" and origin kPeer give "a.txt: m (said by the peer)".
std::string failureText(const TransferView& t) {
    const FailureReason& r = t.reason;
    std::string text;
    if (!r.file.empty())
        text = r.file + ": ";
    text += r.systemError != 0 ? systemErrorText(r.systemError) : shownCoreText(t.message);
    if (r.origin == ReasonOrigin::kThisMachine)
        text += " (this machine)";
    else if (r.origin == ReasonOrigin::kPeer)
        text += " (said by the peer)";
    return text;
}

}  // namespace velumo
