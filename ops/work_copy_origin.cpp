/*
 * Keeps an archive's identity in work2 as a header line plus one identity line, and reads it back
 * to match work2 to an archive.
 */
#include "ops/work_copy_origin.h"

#include <string>

#include "ops/record_file.h"
#include "ops/work_copy.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kHeader = "pakmeld-origin 1\n";
}

bool recordWorkCopyOrigin(const fs::path& work2, const ArchiveIdentity& origin) {
    const std::string record = std::string(kHeader) + identityText(origin) + "\n";
    return static_cast<bool>(writeRecordFile(work2 / kOriginRecord, record));
}

std::optional<ArchiveIdentity> workCopyOrigin(const fs::path& work2) {
    const auto text = readRecordFile(work2 / kOriginRecord);
    // An empty file fails the header test, so back() is never called on an empty string.
    if (!text || text->rfind(kHeader, 0) != 0 || text->back() != '\n') return std::nullopt;
    // With only the 17-byte header the length wraps to the maximum, and substr yields an empty
    // line.
    const std::string_view line = std::string_view(*text).substr(kHeader.size(), text->size() - kHeader.size() - 1);
    return parseIdentity(line);
}

bool workCopyBelongsTo(const fs::path& work2, const fs::path& archive) {
    return WorkCopyRecord{.origin = workCopyOrigin(work2), .unfinished = false}.belongsTo(archive);
}

}  // namespace pakmeld::ops
