#include "ops/work_copy.h"

#include <string>
#include <string_view>

#include "ops/record_file.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "pakmeld-work-copy 1\n";
constexpr std::string_view kFinished = "unfinished 0\n";
constexpr std::string_view kUnfinished = "unfinished 1\n";
// Last, as the identity's path runs to the end of its line.
constexpr std::string_view kOrigin = "origin ";

std::string recordText(const WorkCopyRecord& record) {
    std::string text(kHeader);
    text += record.unfinished ? kUnfinished : kFinished;
    if (record.origin) text += std::string(kOrigin) + identityText(*record.origin) + "\n";
    return text;
}

// nullopt for any text that is not a whole record.
std::optional<WorkCopyRecord> parseRecord(std::string_view text) {
    if (text.substr(0, kHeader.size()) != kHeader) return std::nullopt;
    text.remove_prefix(kHeader.size());
    WorkCopyRecord record;
    if (text.substr(0, kFinished.size()) == kFinished) {
        record.unfinished = false;
    } else if (text.substr(0, kUnfinished.size()) != kUnfinished) {
        return std::nullopt;
    }
    text.remove_prefix(kFinished.size());
    if (text.empty()) return record;
    if (text.substr(0, kOrigin.size()) != kOrigin || text.back() != '\n') return std::nullopt;
    record.origin = parseIdentity(text.substr(kOrigin.size(), text.size() - kOrigin.size() - 1));
    if (!record.origin) return std::nullopt;
    return record;
}

}  // namespace

bool WorkCopyRecord::belongsTo(const fs::path& archive) const {
    if (!origin || origin->path != identityPath(archive)) return false;
    const auto now = identifyArchive(archive);
    return now && *now == *origin;
}

WorkCopyRecord readWorkCopy(const fs::path& work2) {
    const auto text = readRecordFile(work2 / kWorkCopyRecord);
    if (!text) return {};
    return parseRecord(*text).value_or(WorkCopyRecord{});
}

bool writeWorkCopy(const fs::path& work2, const WorkCopyRecord& record) {
    return static_cast<bool>(writeRecordFile(work2 / kWorkCopyRecord, recordText(record)));
}

bool markWorkCopyUnfinished(const fs::path& work2) {
    WorkCopyRecord record = readWorkCopy(work2);
    if (record.unfinished) return true;
    record.unfinished = true;
    return writeWorkCopy(work2, record);
}

}  // namespace pakmeld::ops
