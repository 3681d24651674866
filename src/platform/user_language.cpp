#include "platform/user_language.h"

#include <locale.h>
#include <string.h>

#include <cstdlib>
#include <string_view>

namespace velumo {
namespace {

std::string_view variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The locale that decides the messages, as setlocale(LC_MESSAGES, "") takes it.
std::string_view messagesLocale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const std::string_view v = variable(name); !v.empty())
            return v;
    return {};
}

bool isChinese(std::string_view name) { return name.starts_with("zh"); }

locale_t messagesIn(const char* name) { return ::newlocale(LC_MESSAGES_MASK, name, static_cast<locale_t>(0)); }

}  // namespace

bool userLanguageIsChinese() {
    const std::string_view locale = messagesLocale();
    if (locale.empty() || locale == "C" || locale == "POSIX" || locale.starts_with("C."))
        return false;
    // gettext's list of languages wins over the locale, except under C.
    const std::string_view languages = variable("LANGUAGE");
    if (!languages.empty())
        return isChinese(languages.substr(0, languages.find(':')));
    return isChinese(locale);
}

std::string systemErrorText(int error) {
    // Made once: the texts of one run stay in one language.
    static const locale_t words = [] {
        locale_t chosen = static_cast<locale_t>(0);
        if (userLanguageIsChinese()) {
            chosen = messagesIn("");
            if (!chosen)
                chosen = messagesIn("zh_CN.UTF-8");
        }
        return chosen ? chosen : messagesIn("C");
    }();
    return words ? ::strerror_l(error, words) : ::strerror(error);
}

}  // namespace velumo
