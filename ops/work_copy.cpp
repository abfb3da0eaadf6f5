#include "ops/work_copy.h"

#include <charconv>
#include <string>
#include <string_view>

#include "ops/record_file.h"
#include "rebuild/rebuild.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;

namespace {

// A record of another version (the first kept the streams in files of their own)
// is not whole: work2 is then chosen again, and nothing is lost.
constexpr std::string_view kHeader = "pakmeld-work-copy 2\n";
constexpr std::string_view kFinished = "unfinished 0\n";
constexpr std::string_view kUnfinished = "unfinished 1\n";
// A stream's line: its kind, its facts, the length of the file's name and the
// name, which runs to the end of the line and may hold any byte but a line's end.
constexpr std::string_view kScanned = "scanned ";
constexpr std::string_view kPacked = "packed ";
// Last, as the identity's path runs to the end of its line.
constexpr std::string_view kOrigin = "origin ";

std::string recordText(const WorkCopyRecord& record) {
    std::string text(kHeader);
    text += record.unfinished ? kUnfinished : kFinished;
    for (const rebuild::MemberStream& stream : streamsOf(record.streams)) {
        text += stream.kind == rebuild::MemberStream::Kind::Packed ? kPacked : kScanned;
        text += rebuild::scanRecordFields(stream.facts) + " " + std::to_string(stream.name.size()) + " " + stream.name +
                "\n";
    }
    if (record.origin) text += std::string(kOrigin) + identityText(*record.origin) + "\n";
    return text;
}

// Takes one stream's line off the front of `text`; nullopt when it is not one.
std::optional<rebuild::MemberStream> takeStream(std::string_view& text) {
    rebuild::MemberStream stream;
    if (text.substr(0, kPacked.size()) == kPacked) {
        stream.kind = rebuild::MemberStream::Kind::Packed;
        text.remove_prefix(kPacked.size());
    } else if (text.substr(0, kScanned.size()) == kScanned) {
        text.remove_prefix(kScanned.size());
    } else {
        return std::nullopt;
    }
    // The seven numbers of the facts, then the name's length.
    std::size_t at = 0;
    for (int field = 0; field < 8; ++field) {
        at = text.find(' ', at);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
    }
    const std::string_view numbers = text.substr(0, at - 1);
    const std::size_t lengthAt = numbers.rfind(' ');
    const auto facts = rebuild::parseScanRecordFields(numbers.substr(0, lengthAt));
    std::size_t length = 0;
    const std::string_view lengthText = numbers.substr(lengthAt + 1);
    const auto [end, error] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    if (!facts || error != std::errc() || end != lengthText.data() + lengthText.size() || length == 0 ||
        text.size() - at <= length || text[at + length] != '\n') {
        return std::nullopt;
    }
    stream.facts = *facts;
    stream.name = std::string(text.substr(at, length));
    if (stream.name.find('\n') != std::string::npos) return std::nullopt;
    text.remove_prefix(at + length + 1);
    return stream;
}

// nullopt for any text that is not a whole record.
std::optional<WorkCopyRecord> parseRecord(std::string_view text) {
    if (text.substr(0, kHeader.size()) != kHeader) return std::nullopt;
    text.remove_prefix(kHeader.size());
    WorkCopyRecord record;
    rebuild::MemberStreams streams;
    if (text.substr(0, kFinished.size()) == kFinished) {
        record.unfinished = false;
    } else if (text.substr(0, kUnfinished.size()) != kUnfinished) {
        return std::nullopt;
    }
    text.remove_prefix(kFinished.size());
    while (text.substr(0, kPacked.size()) == kPacked || text.substr(0, kScanned.size()) == kScanned) {
        auto stream = takeStream(text);
        if (!stream) return std::nullopt;
        streams.push_back(std::move(*stream));
    }
    if (!streams.empty()) record.streams = shareStreams(std::move(streams));
    if (text.empty()) return record;
    if (text.substr(0, kOrigin.size()) != kOrigin || text.back() != '\n') return std::nullopt;
    record.origin = parseIdentity(text.substr(kOrigin.size(), text.size() - kOrigin.size() - 1));
    if (!record.origin) return std::nullopt;
    return record;
}

}  // namespace

WorkStreams shareStreams(std::vector<rebuild::MemberStream> streams) {
    return std::make_shared<const std::vector<rebuild::MemberStream>>(std::move(streams));
}

const std::vector<rebuild::MemberStream>& streamsOf(const WorkStreams& streams) {
    static const std::vector<rebuild::MemberStream> none;
    return streams ? *streams : none;
}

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
