// The private extra field of a member whose stream was written here: what the next
// rebuild needs to know of that stream to go on from it without inflating it,
// authenticated with the user's own key, so that no packet's author can make one
// that is trusted. Readers skip extra fields they do not know.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/stream_key.h"
#include "rebuild/scan_record.h"

namespace pakmeld::rebuild {

// "PM": no registered field uses it.
inline constexpr std::uint16_t kStreamFieldId = 0x4d50;

using base::StreamKey;

// The most segment starts a field holds, so that it stays well inside the 64 KiB of
// an entry's extra fields.
inline constexpr std::size_t kMaxStreamSegments = 2048;

// The field's data for a stream written here (deflate_append.h: it ends in the
// known empty final block), whose record `written` is (writtenStreamRecord), and
// whose segments after the first begin at `segments` (ascending, at most
// kMaxStreamSegments). Empty when it could not be made.
std::vector<std::uint8_t> streamField(const ScanRecord& written, const StreamKey& key,
                                      std::span<const StreamSegment> segments = {});

// The record that `field` vouches for, when it is one of ours: whole, made with
// `key`, of a stream written here, and describing the entry it came with (the
// entry's `crc`, `size` and `compressedSize`). nullopt for anything else, a field
// of another key, a stale field, or a forged one alike.
std::optional<ScanRecord> trustedStreamField(std::span<const std::uint8_t> field, const StreamKey& key,
                                             std::uint32_t crc, std::uint64_t size, std::uint64_t compressedSize);

// The segment starts after the first that a field trusted as above vouches for
// (empty for a field that names none); nullopt where it is not trusted.
std::optional<std::vector<StreamSegment>> trustedStreamSegments(std::span<const std::uint8_t> field,
                                                                const StreamKey& key, std::uint32_t crc,
                                                                std::uint64_t size, std::uint64_t compressedSize);

}  // namespace pakmeld::rebuild
