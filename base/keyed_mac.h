// The MAC with the user's key: HMAC-SHA-256 over a purpose string and the bytes
// it vouches for, so that a MAC made for one kind of record never passes for another's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/stream_key.h"

namespace pakmeld::base {

inline constexpr std::size_t kMacSize = 32;
using Mac = std::array<std::uint8_t, kMacSize>;

// nullopt when the library failed to make it.
std::optional<Mac> keyedMac(std::string_view purpose, std::span<const std::uint8_t> vouched, const StreamKey& key);

// True when the last kMacSize bytes of `sealed` are the MAC of the bytes before
// them, compared in constant time.
bool keyedMacHolds(std::string_view purpose, std::span<const std::uint8_t> sealed, const StreamKey& key);

}  // namespace pakmeld::base
