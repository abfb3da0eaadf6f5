// CRC-32 (the one ZIP and zlib use) over spans of any length, by the fastest code
// built in: ISA-L's, which folds with carry-less multiplication, else zlib's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pakmeld::rebuild {

// The CRC-32 of `data` continued from `crc` (0 to start), as zlib's crc32 gives it.
std::uint32_t crcOf(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

}  // namespace pakmeld::rebuild
