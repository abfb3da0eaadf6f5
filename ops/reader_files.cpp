#include "ops/reader_files.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/file_ops.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::copyFileReplacing;
using base::sameNameIgnoringCase;

namespace {

// The entry of `dir` called `name` without regard to case, of whatever type; an
// exact match wins.
std::optional<fs::directory_entry> findIgnoringCase(const fs::path& dir, std::string_view name) {
    std::error_code ec;
    std::optional<fs::directory_entry> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entryName = it->path().filename().string();
        if (entryName == name) return *it;
        if (!found && sameNameIgnoringCase(entryName, name)) found = *it;
    }
    return found;
}

// One name: copies the file it names, when there is one to copy. False only when
// a copy was attempted and failed.
bool copyReaderFile(const std::string& name, const fs::path& sourceDir, const fs::path& targetDir,
                    const std::vector<std::string>& protectedNames) {
    // A name from a packet never reaches outside the work areas.
    if (!packet::isBareFileName(name)) return true;
    const bool isProtected = std::any_of(protectedNames.begin(), protectedNames.end(),
                                         [&](const std::string& p) { return sameNameIgnoringCase(name, p); });
    if (isProtected) return true;
    const auto source = findIgnoringCase(sourceDir, name);
    std::error_code ec;
    // A source that is missing, or is anything but a plain file (a symbolic link
    // above all), is passed over as missing.
    if (!source || !fs::is_regular_file(source->symlink_status(ec))) return true;
    return copyFileReplacing(source->path(), targetDir, source->path().filename().string());
}

}  // namespace

bool copyReaderFiles(const std::vector<std::string>& names, const fs::path& sourceDir, const fs::path& targetDir,
                     const std::vector<std::string>& protectedNames) {
    bool copied = true;
    for (const std::string& name : names) {
        if (!copyReaderFile(name, sourceDir, targetDir, protectedNames)) copied = false;
    }
    return copied;
}

InfHeaderResult writeInfHeaderWithReaderFiles(packet::OutputFile& out, const packet::InfHeader& h,
                                              const fs::path& sourceDir, const fs::path& targetDir,
                                              const std::vector<std::string>& protectedNames) {
    InfHeaderResult result;
    result.copied = copyReaderFiles(packet::readerFileNames(h), sourceDir, targetDir, protectedNames);
    result.written = packet::writeInfHeader(out, h);
    return result;
}

}  // namespace pakmeld::ops
