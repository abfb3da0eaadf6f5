/*
 * Chooses Italian or English from three environment variables; the judging is kept apart from the
 * reading, so it works on plain values.
 */
#include "app/locale_language.h"

#include <cstdlib>

#include "ops/session.h"

namespace pakmeld::app {

bool localeIsItalian(std::string_view lcAll, std::string_view lcMessages, std::string_view lang) {
    // One variable alone decides: LC_ALL "C" with LANG "it_IT" gives English.
    std::string_view locale = lang;
    if (!lcAll.empty()) {
        locale = lcAll;
    } else if (!lcMessages.empty()) {
        locale = lcMessages;
    }
    if (!locale.starts_with("it")) return false;
    // The language code ends at the territory, the code set or the modifier.
    return locale.size() == 2 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@';
}

const char* languageOfLocale() {
    const auto variable = [](const char* name) {
        // getenv returns null for an unset variable, which a string_view cannot be built from.
        const char* value = std::getenv(name);
        return std::string_view(value ? value : "");
    };
    return localeIsItalian(variable("LC_ALL"), variable("LC_MESSAGES"), variable("LANG")) ? ops::kItalian
                                                                                            : ops::kEnglish;
}

}  // namespace pakmeld::app
