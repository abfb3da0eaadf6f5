// The user's own key, as the bytes it is: the rebuild engine authenticates with it
// what it keeps about a stream it wrote, and ops/stream_key.h keeps it in a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pakmeld::base {

inline constexpr std::size_t kStreamKeySize = 32;
using StreamKey = std::array<std::uint8_t, kStreamKeySize>;

}  // namespace pakmeld::base
