/*
 * Makes the keyed MAC of a field's bytes, leaving the caller's `mac` untouched when none could be
 * made.
 */
#include "rebuild/keyed_field.h"

#include <optional>

namespace pakmeld::rebuild {

bool fieldMac(std::string_view purpose, std::span<const std::uint8_t> vouched, const StreamKey& key, FieldMac& mac) {
    const std::optional<base::Mac> made = base::keyedMac(purpose, vouched, key);
    if (made) mac = *made;
    return made.has_value();
}

}  // namespace pakmeld::rebuild
