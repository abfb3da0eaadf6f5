// The language of pakmeld-cli's messages: --lang, else the locale of the environment.
#pragma once

#include <functional>
#include <string>

namespace pakmeld::cli {

// Reads one environment variable; nullptr when it is not set.
using Environment = std::function<const char*(const char*)>;

// "it" or "en": `flag` when given (non-empty); else, under a locale other than C, the
// first Italian or English language of LANGUAGE; else the locale, the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty: Italian when it begins with "it".
std::string runLanguage(const std::string& flag, const Environment& env);

}  // namespace pakmeld::cli
