// What the private extra fields written here share: their little-endian numbers,
// and the MAC with the user's key that makes one trusted (base/keyed_mac.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/keyed_mac.h"
#include "rebuild/stream_field.h"

namespace pakmeld::rebuild {

inline constexpr std::size_t kFieldMacSize = base::kMacSize;
using FieldMac = base::Mac;

void putLittle(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes);
std::uint64_t getLittle(std::span<const std::uint8_t> in, std::size_t at, int bytes);

// False when the MAC could not be made.
bool fieldMac(std::string_view purpose, std::span<const std::uint8_t> vouched, const StreamKey& key, FieldMac& mac);

// True when the last kFieldMacSize bytes of `field` are the MAC of the bytes before
// them, compared in constant time.
inline bool fieldMacHolds(std::string_view purpose, std::span<const std::uint8_t> field, const StreamKey& key) {
    return base::keyedMacHolds(purpose, field, key);
}

}  // namespace pakmeld::rebuild
