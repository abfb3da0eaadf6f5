// The private extra field that lists what was merged into an archive: a digest of
// each input and when it was merged, authenticated with the user's own key, so that
// the next merge can tell an input it took already, and no one else's list passes
// for the user's. Readers skip extra fields they do not know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/sha256.h"
#include "base/stream_key.h"

namespace pakmeld::rebuild {

// "PL": no registered field uses it, and it is not the stream field's (merge_ledger.cpp).
inline constexpr std::uint16_t kLedgerFieldId = 0x4c50;

// The most inputs a field remembers: the most recent ones, so that it stays well
// inside the 64 KiB of an entry's extra fields.
inline constexpr std::size_t kMaxLedgerEntries = 256;

using base::Digest;
using base::kDigestSize;

struct LedgerEntry {
    Digest digest{};
    std::int64_t mergedAt = 0;  // seconds since the epoch
    friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

// The field's data for `entries`, oldest first: only the last kMaxLedgerEntries are
// kept. Empty when it could not be made.
std::vector<std::uint8_t> ledgerField(std::span<const LedgerEntry> entries, const base::StreamKey& key);

// The entries, oldest first, that `field` holds when it is one of ours: whole and
// made with `key`. nullopt for anything else, a field of another key or one
// changed by hand alike.
std::optional<std::vector<LedgerEntry>> trustedLedgerField(std::span<const std::uint8_t> field,
                                                           const base::StreamKey& key);

}  // namespace pakmeld::rebuild
