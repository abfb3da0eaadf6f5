// Little-endian numbers of any width up to eight bytes, as the private extra
// fields of the archives written here store them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pakmeld::base {

inline void putLittle(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// `in` holds at least `at + bytes` bytes.
inline std::uint64_t getLittle(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
    return value;
}

}  // namespace pakmeld::base
