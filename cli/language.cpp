#include "cli/language.h"

namespace pakmeld::cli {

std::string runLanguage(const std::string& flag, const Environment& env) {
    if (!flag.empty()) return flag;
    // The order in which the C library itself looks for the messages' locale.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = env(name);
        if (value == nullptr || *value == '\0') continue;
        return std::string(value).rfind("it", 0) == 0 ? "it" : "en";
    }
    return "en";
}

}  // namespace pakmeld::cli
