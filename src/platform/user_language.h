#pragma once
// The user's language as the environment sets it, for the texts both front
// ends show: Chinese (the program's own language) or English.
#include <string>

namespace velumo {

// LANGUAGE (its first entry), else LC_ALL, LC_MESSAGES, LANG, as gettext
// reads them; the C and POSIX locales are English.
bool userLanguageIsChinese();

// The system's words for errno `error` (strerror), in the user's language:
// Chinese where the system has those words, else English.
std::string systemErrorText(int error);

}  // namespace velumo
