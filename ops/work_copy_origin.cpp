#include "ops/work_copy_origin.h"

#include <string>

#include "ops/record_file.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kHeader = "pakmeld-origin 1\n";
}

bool recordWorkCopyOrigin(const fs::path& work2, const ArchiveIdentity& origin) {
    return static_cast<bool>(writeRecordFile(work2 / kOriginRecord, std::string(kHeader) + identityText(origin) + "\n"));
}

std::optional<ArchiveIdentity> workCopyOrigin(const fs::path& work2) {
    const auto text = readRecordFile(work2 / kOriginRecord);
    if (!text || text->rfind(kHeader, 0) != 0 || text->back() != '\n') return std::nullopt;
    const std::string_view line = std::string_view(*text).substr(kHeader.size(), text->size() - kHeader.size() - 1);
    return parseIdentity(line);
}

bool workCopyBelongsTo(const fs::path& work2, const fs::path& archive) {
    const auto recorded = workCopyOrigin(work2);
    if (!recorded || recorded->path != identityPath(archive)) return false;
    const auto now = identifyArchive(archive);
    return now && *now == *recorded;
}

}  // namespace pakmeld::ops
