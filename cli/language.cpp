#include "cli/language.h"

#include <string_view>

namespace pakmeld::cli {

namespace {

// "it" for an Italian locale or language name, "en" for an English one, else empty.
std::string ourLanguage(std::string_view name) {
    if (name.rfind("it", 0) == 0) return "it";
    if (name.rfind("en", 0) == 0) return "en";
    return {};
}

}  // namespace

std::string runLanguage(const std::string& flag, const Environment& env) {
    if (!flag.empty()) return flag;
    // The order in which the C library itself looks for the messages' locale.
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = env(name);
        if (value == nullptr || *value == '\0') continue;
        locale = value;
        break;
    }
    // As gettext: LANGUAGE, a list of languages by preference, counts only under a
    // locale other than C, and its first language with texts here wins.
    const bool plainC = locale.empty() || locale == "C" || locale == "POSIX" || locale.rfind("C.", 0) == 0;
    if (const char* list = env("LANGUAGE"); list != nullptr && !plainC) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string picked = ourLanguage(rest.substr(0, colon));
            if (!picked.empty()) return picked;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return ourLanguage(locale) == "it" ? "it" : "en";
}

}  // namespace pakmeld::cli
