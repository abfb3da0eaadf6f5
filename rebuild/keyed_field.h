// What the private extra fields written here share: their little-endian numbers
// (base/little_endian.h), and the MAC with the user's key that makes one trusted
// (base/keyed_mac.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/keyed_mac.h"
#include "base/little_endian.h"
#include "rebuild/stream_field.h"

namespace pakmeld::rebuild {

inline constexpr std::size_t kFieldMacSize = base::kMacSize;
using FieldMac = base::Mac;

using base::getLittle;
using base::putLittle;

// False when the MAC could not be made.
bool fieldMac(std::string_view purpose, std::span<const std::uint8_t> vouched, const StreamKey& key, FieldMac& mac);

// True when the last kFieldMacSize bytes of `field` are the MAC of the bytes before
// them, compared in constant time.
inline bool fieldMacHolds(std::string_view purpose, std::span<const std::uint8_t> field, const StreamKey& key) {
    return base::keyedMacHolds(purpose, field, key);
}

}  // namespace pakmeld::rebuild
