#include "rebuild/keyed_field.h"

#include <optional>

namespace pakmeld::rebuild {

void putLittle(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t getLittle(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
    return value;
}

bool fieldMac(std::string_view purpose, std::span<const std::uint8_t> vouched, const StreamKey& key, FieldMac& mac) {
    const std::optional<base::Mac> made = base::keyedMac(purpose, vouched, key);
    if (made) mac = *made;
    return made.has_value();
}

}  // namespace pakmeld::rebuild
