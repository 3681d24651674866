// The user's language as gettext reads the environment: LANGUAGE's first
// entry, else LC_ALL, LC_MESSAGES, LANG; C and POSIX are English.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/user_language.h"

namespace velumo {
namespace {

// Sets the four variables for one case and puts them back after.
class Environment {
public:
    Environment(const char* language, const char* all, const char* messages, const char* lang) {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        put("LANGUAGE", language);
        put("LC_ALL", all);
        put("LC_MESSAGES", messages);
        put("LANG", lang);
    }
    ~Environment() {
        for (const auto& [name, value] : saved_)
            put(name, value ? value->c_str() : nullptr);
    }

private:
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    static void put(const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(UserLanguage, ChineseOnlyWhereTheEnvironmentSaysSo) {
    struct Case {
        const char *language, *all, *messages, *lang;
        bool chinese;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, nullptr, "zh_CN.UTF-8", true},
        {nullptr, nullptr, nullptr, "zh_TW.UTF-8", true},
        {nullptr, nullptr, nullptr, "en_US.UTF-8", false},
        {nullptr, nullptr, nullptr, "C.UTF-8", false},
        {nullptr, "en_US.UTF-8", nullptr, "zh_CN.UTF-8", false},  // LC_ALL wins
        {nullptr, "", "zh_CN.UTF-8", "en_US.UTF-8", true},        // an empty one counts as unset
        {nullptr, nullptr, "de_DE.UTF-8", "zh_CN.UTF-8", false},
        {"zh_CN:en", nullptr, nullptr, "en_US.UTF-8", true},  // LANGUAGE's first entry
        {"en:zh_CN", nullptr, nullptr, "zh_CN.UTF-8", false},
        {"zh_CN", "C", nullptr, nullptr, false},  // not under C
        {"zh_CN", nullptr, nullptr, "POSIX", false},
    };
    for (const Case& c : cases) {
        const Environment env(c.language, c.all, c.messages, c.lang);
        EXPECT_EQ(userLanguageIsChinese(), c.chinese)
            << (c.language ? c.language : "-") << " " << (c.all ? c.all : "-") << " "
            << (c.messages ? c.messages : "-") << " " << (c.lang ? c.lang : "-");
    }
}

}  // namespace
}  // namespace velumo
