#include "ops/session.h"

#include <algorithm>
#include <cctype>

namespace pakmeld::ops {

void SavedValue::set(std::string newValue, std::size_t width) {
    value = std::move(newValue);
    saved = value.substr(0, width);
    saved.resize(width, ' ');
}

bool Session::isItalian() const {
    std::string upper = languageSetting.value;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper == "ITALIANO";
}

std::string baseNameOf(const std::string& fileName) {
    return fileName.substr(0, fileName.find('.'));
}

std::string Session::baseName() const { return baseNameOf(destName.value); }

}  // namespace pakmeld::ops
