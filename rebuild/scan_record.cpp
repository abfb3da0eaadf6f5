/*
 * Moves the facts of a deflate stream between a scan's result, a record and a line of seven
 * numbers, and looks records up by file name and kind. A line read back passes three gates: seven
 * whole numbers, CRCs that fit 32 bits, and sizes that agree with the bit positions. The list
 * functions fold the ASCII case of names on both sides of a comparison, and adding goes through
 * dropping, so a name keeps one record of each kind.
 */
#include "rebuild/scan_record.h"

#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "base/ascii_case.h"

namespace pakmeld::rebuild {

namespace {

// Digits only, to the very end of the text: a sign, a blank, trailing characters or a value past
// 64 bits all give nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::string scanRecordFields(const ScanRecord& r) {
    std::string text;
    // The order is the format: parseScanRecordFields tells the values apart by position alone.
    for (const std::uint64_t value :
         {std::uint64_t{r.summary.crc}, r.summary.uncompressedSize, r.summary.compressedSize, r.lastBlockBit, r.endBit,
          r.lastBlockOffset, std::uint64_t{r.compressedCrc}}) {
        if (!text.empty()) text += ' ';
        text += std::to_string(value);
    }
    return text;
}

std::optional<ScanRecord> parseScanRecordFields(std::string_view text) {
    std::vector<std::string_view> fields;
    // Splits at every single space, so a doubled or trailing space makes an empty field: "1 2 "
    // gives "1", "2" and "", and number() refuses the last.
    for (std::size_t at = 0;;) {
        const std::size_t space = text.find(' ', at);
        fields.push_back(text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    std::array<std::uint64_t, 7> v{};
    if (fields.size() != v.size()) return std::nullopt;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto n = number(fields[i]);
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    // Both CRCs are narrowed to 32 bits below; a larger number would lose its high bits and pass
    // for another CRC.
    if (v[0] > UINT32_MAX || v[6] > UINT32_MAX) return std::nullopt;
    ScanRecord r;
    r.summary.crc = static_cast<std::uint32_t>(v[0]);
    r.summary.uncompressedSize = v[1];
    r.summary.compressedSize = v[2];
    r.lastBlockBit = v[3];
    r.endBit = v[4];
    r.lastBlockOffset = v[5];
    r.compressedCrc = static_cast<std::uint32_t>(v[6]);
    // A record at odds with itself describes no stream.
    if (r.lastBlockBit >= r.endBit || (r.endBit + 7) / 8 != r.summary.compressedSize ||
        r.lastBlockOffset > r.summary.uncompressedSize) {
        // The stream's last byte may be partly used, so bits round up to bytes: an endBit of 83
        // needs (83 + 7) / 8 = 11 bytes, and compressedSize must be just that.
        return std::nullopt;
    }
    return r;
}

ScanRecord scanRecordOf(const DeflateScan& scan) {
    return ScanRecord{.summary = scan.summary,
                      .lastBlockBit = scan.lastBlockBit,
                      .endBit = scan.endBit,
                      .lastBlockOffset = scan.lastBlockOffset,
                      .compressedCrc = scan.compressedCrc};
}

ScanRecord writtenStreamRecord(const DeflateSummary& summary, std::uint32_t compressedCrc) {
    // The end follows from the compressed size alone because a stream written here closes with an
    // empty final block. That block holds no data, so its offset is the whole uncompressed size.
    const StreamEnd end = endOfWrittenStream(summary.compressedSize);
    return ScanRecord{.summary = summary,
                      .lastBlockBit = end.lastBlockBit,
                      .endBit = end.endBit,
                      .lastBlockOffset = summary.uncompressedSize,
                      .compressedCrc = compressedCrc};
}

DeflateScan scanFromRecord(const ScanRecord& record) {
    DeflateScan scan;
    scan.lastBlockBit = record.lastBlockBit;
    scan.endBit = record.endBit;
    scan.lastBlockOffset = record.lastBlockOffset;
    scan.summary = record.summary;
    scan.compressedCrc = record.compressedCrc;
    return scan;
}

const ScanRecord* findStream(const MemberStreams& streams, std::string_view name, MemberStream::Kind kind) {
    const std::string key = base::lowerAscii(name);
    for (const MemberStream& stream : streams) {
        // The pointer leads into the vector: adding or dropping a record may leave it dangling.
        if (stream.kind == kind && base::lowerAscii(stream.name) == key) return &stream.facts;
    }
    return nullptr;
}

void keepStream(MemberStreams& streams, std::string_view name, MemberStream::Kind kind, const ScanRecord& facts) {
    // Neither `name` nor `facts` may refer into `streams`: the drop destroys or shifts elements
    // before the new one is built from them.
    dropStream(streams, name, kind);
    streams.push_back({.name = std::string(name), .kind = kind, .facts = facts});
}

void dropStream(MemberStreams& streams, std::string_view name, MemberStream::Kind kind) {
    const std::string key = base::lowerAscii(name);
    std::erase_if(streams, [&](const MemberStream& s) { return s.kind == kind && base::lowerAscii(s.name) == key; });
}

}  // namespace pakmeld::rebuild
