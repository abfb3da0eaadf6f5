#include "ops/session.h"

#include "base/ascii_case.h"

namespace pakmeld::ops {

void SavedValue::set(std::string newValue, std::size_t width) {
    value = std::move(newValue);
    // Cut to the width, a longer work directory would be read back as another one.
    saved = value;
    if (saved.size() < width) saved.resize(width, ' ');
}

bool Session::isItalian() const { return base::equalIgnoringCase(languageSetting.value, kItalian); }

std::string baseNameOf(const std::string& fileName) {
    return fileName.substr(0, fileName.find('.'));
}

std::string baseNameOfArchive(const std::filesystem::path& archive) {
    std::error_code ec;
    if (std::filesystem::is_symlink(archive, ec)) {
        const std::filesystem::path target = std::filesystem::canonical(archive, ec);
        if (!ec) return baseNameOf(target.filename().string());
    }
    return baseNameOf(archive.filename().string());
}

std::string Session::baseName() const {
    // "*" (no destination yet) is no file: its own base name.
    return destName.value == "*" ? baseNameOf(destName.value) : baseNameOfArchive(destArchive());
}

}  // namespace pakmeld::ops
