// Little-endian conversion of the 2- and 4-byte integer fields.
#include "packet/codec.h"

namespace pakmeld::packet {
namespace {
constexpr Byte kSpace = 0x20;
constexpr std::int64_t kWordMax = 65535;
constexpr std::int64_t kLongMax = 2147483647;
constexpr std::int64_t kUnsignedLongMax = 4294967295;

// Takes the lowest byte first, so 258 becomes 2, 1, 0, 0. Callers check the range beforehand: bits
// above the 32nd would be dropped here without notice.
LongBytes fourBytes(std::int64_t value) {
    LongBytes out{};
    for (Byte& b : out) {
        b = static_cast<Byte>(value % 256);
        value /= 256;
    }
    return out;
}

// Starts from the last byte, the highest, and shifts the sum up by 256 each time.
std::uint64_t sumOf(const LongBytes& field) {
    std::uint64_t sum = 0;
    for (auto it = field.rbegin(); it != field.rend(); ++it) sum = sum * 256 + *it;
    return sum;
}
}  // namespace

std::optional<WordBytes> wordToBytes(std::int64_t value) {
    if (value < 0 || value > kWordMax) return std::nullopt;
    // 8224 comes out as two bytes of 0x20, which bytesToWord reads back as 0.
    return WordBytes{static_cast<Byte>(value % 256), static_cast<Byte>(value / 256)};
}

std::int32_t bytesToWord(const WordBytes& field) {
    // Two blanks are how an empty count was written; any other pair is its full value.
    if (field[0] == kSpace && field[1] == kSpace) return 0;
    return field[0] + 256 * field[1];
}

std::optional<LongBytes> longToBytes(std::int64_t value) {
    if (value < 0 || value > kLongMax) return std::nullopt;
    return fourBytes(value);
}

std::int32_t bytesToLong(const LongBytes& field) {
    const std::uint64_t sum = sumOf(field);
    // Compared in 64 bits before the cast: bytes 0, 0, 0, 128 sum to 2147483648 and give 0, not a
    // negative number.
    return sum > static_cast<std::uint64_t>(kLongMax) ? 0 : static_cast<std::int32_t>(sum);
}

// Four bytes sum to 4294967295 at most, so the cast loses nothing.
std::uint32_t bytesToUnsignedLong(const LongBytes& field) { return static_cast<std::uint32_t>(sumOf(field)); }

std::optional<LongBytes> unsignedLongToBytes(std::int64_t value) {
    if (value < 0 || value > kUnsignedLongMax) return std::nullopt;
    return fourBytes(value);
}

}  // namespace pakmeld::packet
