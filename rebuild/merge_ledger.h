// The id of the private extra field that lists what was merged into an archive
// (its contents are ops/merge_ledger.h's: the engine only carries the bytes).
// Readers skip extra fields they do not know.
#pragma once

#include <cstdint>

#include "rebuild/stream_field.h"

namespace pakmeld::rebuild {

// "PL": no registered field uses it, and it is not the stream field's.
inline constexpr std::uint16_t kLedgerFieldId = 0x4c50;
static_assert(kLedgerFieldId != kStreamFieldId, "the two private fields need ids of their own");

}  // namespace pakmeld::rebuild
