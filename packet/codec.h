// Little-endian field codec: the only way numbers enter or leave a record.
#pragma once

#include <cstdint>
#include <optional>

#include "packet/records.h"

namespace pakmeld::packet {

// 0..65535 gives its two bytes; anything else is an error (nullopt), never a short field.
[[nodiscard]] std::optional<WordBytes> wordToBytes(std::int64_t value);
// Two space bytes give 0; every other field gives b0 + 256 * b1 (0..65535).
[[nodiscard]] std::int32_t bytesToWord(const WordBytes& field);
// 0..2147483647 gives its four bytes; a negative or larger value is an error (nullopt).
[[nodiscard]] std::optional<LongBytes> longToBytes(std::int64_t value);
// The exact sum as a 32-bit signed number; a sum above 2147483647 gives 0.
[[nodiscard]] std::int32_t bytesToLong(const LongBytes& field);
// Offsets and lengths of texts (msgptr, msglength, msghptr) span the whole 32 bits:
// read as unsigned, so 2^31 and more never turns into 0.
[[nodiscard]] std::uint32_t bytesToUnsignedLong(const LongBytes& field);
// 0..4294967295 gives its four bytes; anything else is an error (nullopt).
[[nodiscard]] std::optional<LongBytes> unsignedLongToBytes(std::int64_t value);

}  // namespace pakmeld::packet
