#include "rebuild/stream_field.h"

#include <algorithm>
#include <string_view>

#include "rebuild/keyed_field.h"

namespace pakmeld::rebuild {

namespace {

// Version 1 vouches for a stream; version 2 for its segment starts too.
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kSegmentsVersion = 2;
// Version, CRC, size, compressed size, CRC of the compressed bytes; then, in
// version 2, the count of segment starts and each start's two offsets; then the MAC.
constexpr std::size_t kVouched = 1 + 4 + 8 + 8 + 4;
constexpr std::size_t kSegmentBytes = 8 + 8;
constexpr std::size_t kMacSize = kFieldMacSize;
constexpr std::size_t kFieldSize = kVouched + kMacSize;
// Keeps a MAC of this field from passing for a MAC of anything else made with the key.
constexpr std::string_view kPurpose = "pakmeld stream field";

// What a field vouches for, once its MAC passed.
struct Vouched {
    DeflateSummary summary;
    std::uint32_t compressedCrc = 0;
    std::vector<StreamSegment> segments;
};

// The segment starts as a field holds them: strictly ascending inside the stream,
// before its final block.
bool soundSegments(const std::vector<StreamSegment>& segments, const DeflateSummary& summary) {
    StreamSegment previous;
    for (const StreamSegment& s : segments) {
        if (s.uncompressedOffset <= previous.uncompressedOffset || s.compressedOffset <= previous.compressedOffset) {
            return false;
        }
        previous = s;
    }
    // The last starts inside the stream, before its final block.
    return segments.empty() || (previous.uncompressedOffset < summary.uncompressedSize &&
                                previous.compressedOffset + kEmptyFinalBlock.size() < summary.compressedSize);
}

std::optional<Vouched> vouchedBy(std::span<const std::uint8_t> field, const StreamKey& key) {
    if (field.size() < kFieldSize) return std::nullopt;
    std::size_t vouched = kVouched;
    std::size_t count = 0;
    if (field[0] == kSegmentsVersion) {
        if (field.size() < kFieldSize + 4) return std::nullopt;
        count = static_cast<std::size_t>(getLittle(field, kVouched, 4));
        if (count == 0 || count > kMaxStreamSegments) return std::nullopt;
        vouched += 4 + count * kSegmentBytes;
    } else if (field[0] != kVersion) {
        return std::nullopt;
    }
    if (field.size() != vouched + kMacSize || !fieldMacHolds(kPurpose, field, key)) return std::nullopt;
    Vouched v{.summary = {.compressedSize = getLittle(field, 13, 8),
                          .uncompressedSize = getLittle(field, 5, 8),
                          .crc = static_cast<std::uint32_t>(getLittle(field, 1, 4))},
              .compressedCrc = static_cast<std::uint32_t>(getLittle(field, 21, 4)),
              .segments = {}};
    for (std::size_t i = 0, at = kVouched + 4; i < count; ++i, at += kSegmentBytes) {
        v.segments.push_back({getLittle(field, at, 8), getLittle(field, at + 8, 8)});
    }
    if (v.summary.compressedSize < kEmptyFinalBlock.size() || !soundSegments(v.segments, v.summary)) {
        return std::nullopt;
    }
    return v;
}

// Our own field, but maybe of a member since replaced by another of that name.
std::optional<Vouched> vouchedFor(std::span<const std::uint8_t> field, const StreamKey& key, std::uint32_t crc,
                                  std::uint64_t size, std::uint64_t compressedSize) {
    auto v = vouchedBy(field, key);
    if (!v || v->summary.crc != crc || v->summary.uncompressedSize != size ||
        v->summary.compressedSize != compressedSize) {
        return std::nullopt;
    }
    return v;
}

}  // namespace

std::vector<std::uint8_t> streamField(const ScanRecord& written, const StreamKey& key,
                                      std::span<const StreamSegment> segments) {
    if (segments.size() > kMaxStreamSegments) return {};
    std::vector<std::uint8_t> field;
    field.reserve(kFieldSize + (segments.empty() ? 0 : 4 + segments.size() * kSegmentBytes));
    field.push_back(segments.empty() ? kVersion : kSegmentsVersion);
    putLittle(field, written.summary.crc, 4);
    putLittle(field, written.summary.uncompressedSize, 8);
    putLittle(field, written.summary.compressedSize, 8);
    putLittle(field, written.compressedCrc, 4);
    if (!segments.empty()) {
        putLittle(field, segments.size(), 4);
        for (const StreamSegment& s : segments) {
            putLittle(field, s.uncompressedOffset, 8);
            putLittle(field, s.compressedOffset, 8);
        }
    }
    FieldMac mac{};
    if (!fieldMac(kPurpose, field, key, mac)) return {};  // no field: the next rebuild takes the longer way
    field.insert(field.end(), mac.begin(), mac.end());
    return field;
}

std::optional<ScanRecord> trustedStreamField(std::span<const std::uint8_t> field, const StreamKey& key,
                                             std::uint32_t crc, std::uint64_t size, std::uint64_t compressedSize) {
    const auto v = vouchedFor(field, key, crc, size, compressedSize);
    if (!v) return std::nullopt;
    return writtenStreamRecord(v->summary, v->compressedCrc);
}

std::optional<std::vector<StreamSegment>> trustedStreamSegments(std::span<const std::uint8_t> field,
                                                                const StreamKey& key, std::uint32_t crc,
                                                                std::uint64_t size, std::uint64_t compressedSize) {
    auto v = vouchedFor(field, key, crc, size, compressedSize);
    if (!v) return std::nullopt;
    return std::move(v->segments);
}

}  // namespace pakmeld::rebuild
