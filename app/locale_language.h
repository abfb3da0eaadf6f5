// The language that a start without a stored one takes from the desktop's locale.
#pragma once

#include <string_view>

namespace pakmeld::app {

// Italian when the locale that governs messages is Italian: the first of
// LC_ALL, LC_MESSAGES and LANG that is set and not empty, as the C library
// takes them, names the language "it" ("it", "it_IT.UTF-8", "it_CH@euro").
bool localeIsItalian(std::string_view lcAll, std::string_view lcMessages, std::string_view lang);

// The language setting (ops::kItalian or ops::kEnglish) for this process's locale.
const char* languageOfLocale();

}  // namespace pakmeld::app
