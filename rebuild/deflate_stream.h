// The streaming callbacks and the result shared by the deflate engines of an
// archive rebuild (appending to a deflated member, compressing on all cores).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace pakmeld::rebuild {

// How far back a deflate stream may refer: the uncompressed bytes that continuing
// a stream needs from before the point where it goes on.
inline constexpr std::size_t kDeflateWindow = 32768;

// From this size a member goes the engine's own ways: deflated here rather than by
// libzip, so that its stream ends as the next append wants it and gets a scan
// record, and inflated on a worker while the caller writes. A smaller one keeps to
// the plain path: scanning it again when needed costs little.
inline constexpr std::uint64_t kLargeMemberFrom = std::uint64_t{1} << 20;

// Puts up to into.size() bytes at the front of `into` and returns how many: 0 at
// the end of the data, a negative value when reading failed. A short count does
// not mean the end. A zip_file_t fits as [f](auto b) { return zip_fread(f, b.data(), b.size()); }.
using ByteSource = std::function<std::int64_t(std::span<std::uint8_t> into)>;
// Takes all of `bytes`; false when they could not be written.
using ByteSink = std::function<bool(std::span<const std::uint8_t> bytes)>;

enum class DeflateFault {
    None,
    ReadFailed,    // a source reported a failure
    WriteFailed,   // the sink refused bytes
    BadData,       // not a raw deflate stream
    Truncated,     // the data ended inside the stream
    TrailingData,  // bytes follow the end of the stream
    NoMemory,
};

// What a compressed stream holds, for the member's directory entry.
struct DeflateSummary {
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint32_t crc = 0;  // CRC-32 of the uncompressed bytes
};

// Where a stream written here holds a segment that inflates on its own: no
// back-reference reaches before it, the block before it ends on a byte boundary
// and none of its blocks is final. Its bytes can be copied into another stream.
struct StreamSegment {
    std::uint64_t uncompressedOffset = 0;
    std::uint64_t compressedOffset = 0;

    bool operator==(const StreamSegment&) const = default;
};

}  // namespace pakmeld::rebuild
