// CRC-32 (the one ZIP and zlib use) over spans of any length, by the fastest code
// built in: ISA-L's, which folds with carry-less multiplication, else zlib's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace pakmeld::rebuild {

// The CRC-32 of `data` continued from `crc` (0 to start), as zlib's crc32 gives it.
std::uint32_t crcOf(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// The CRC-32 of the `length` bytes of the open file `fd` from `offset` on;
// nullopt when they can't all be read. From kSlicedCrcFrom on, slices of it are
// read and checked on several threads side by side: one thread copying from the
// page cache is slower than the CRC itself.
std::optional<std::uint32_t> crcOfFileRange(int fd, std::uint64_t offset, std::uint64_t length);
inline constexpr std::uint64_t kSlicedCrcFrom = std::uint64_t{64} << 20;

// The CRC-32 of one slice of a whole, from its offset in the whole and its
// length; nullopt when it could not be had.
using SliceCrc = std::function<std::optional<std::uint32_t>(std::uint64_t offset, std::uint64_t length)>;

// The CRC-32 of `length` bytes cut into `slices` slices of (about) equal length,
// which `slice` works out side by side on worker threads; nullopt when one failed.
std::optional<std::uint32_t> crcOfSlices(std::uint64_t length, unsigned slices, const SliceCrc& slice);

}  // namespace pakmeld::rebuild
