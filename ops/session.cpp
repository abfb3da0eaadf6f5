#include "ops/session.h"

#include "packet/ascii_case.h"

namespace pakmeld::ops {

void SavedValue::set(std::string newValue, std::size_t width) {
    value = std::move(newValue);
    saved = value.substr(0, width);
    saved.resize(width, ' ');
}

bool Session::isItalian() const { return packet::equalIgnoringCase(languageSetting.value, kItalian); }

std::string baseNameOf(const std::string& fileName) {
    return fileName.substr(0, fileName.find('.'));
}

std::string Session::baseName() const { return baseNameOf(destName.value); }

}  // namespace pakmeld::ops
