// What the private extra fields written here share: their little-endian numbers,
// and the MAC with the user's key that makes one trusted (HMAC-SHA-256 over a
// purpose string, so that a MAC of one kind of field never passes for another's).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "rebuild/stream_field.h"

namespace pakmeld::rebuild {

inline constexpr std::size_t kFieldMacSize = 32;
using FieldMac = std::array<std::uint8_t, kFieldMacSize>;

void putLittle(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes);
std::uint64_t getLittle(std::span<const std::uint8_t> in, std::size_t at, int bytes);

// False when the MAC could not be made.
bool fieldMac(std::string_view purpose, std::span<const std::uint8_t> vouched, const StreamKey& key, FieldMac& mac);

// True when the last kFieldMacSize bytes of `field` are the MAC of the bytes before
// them, compared in constant time.
bool fieldMacHolds(std::string_view purpose, std::span<const std::uint8_t> field, const StreamKey& key);

}  // namespace pakmeld::rebuild
