#include "rebuild/merge_ledger.h"

#include <algorithm>
#include <string_view>

#include "rebuild/keyed_field.h"
#include "rebuild/stream_field.h"

namespace pakmeld::rebuild {

namespace {

static_assert(kLedgerFieldId != kStreamFieldId, "the two private fields need ids of their own");

constexpr std::uint8_t kVersion = 1;
// Version, count of entries, then each entry's digest and date, then the MAC.
constexpr std::size_t kHead = 1 + 2;
constexpr std::size_t kEntryBytes = kDigestSize + 8;
constexpr std::size_t kMacSize = kFieldMacSize;
// Keeps a MAC of this field from passing for a MAC of anything else made with the key.
constexpr std::string_view kPurpose = "pakmeld merge ledger";

}  // namespace

std::vector<std::uint8_t> ledgerField(std::span<const LedgerEntry> entries, const StreamKey& key) {
    if (entries.size() > kMaxLedgerEntries) entries = entries.last(kMaxLedgerEntries);
    std::vector<std::uint8_t> field;
    field.reserve(kHead + entries.size() * kEntryBytes + kMacSize);
    field.push_back(kVersion);
    putLittle(field, entries.size(), 2);
    for (const LedgerEntry& e : entries) {
        field.insert(field.end(), e.digest.begin(), e.digest.end());
        putLittle(field, static_cast<std::uint64_t>(e.mergedAt), 8);
    }
    FieldMac mac{};
    if (!fieldMac(kPurpose, field, key, mac)) return {};  // no field: the next merge knows no input of this one
    field.insert(field.end(), mac.begin(), mac.end());
    return field;
}

std::optional<std::vector<LedgerEntry>> trustedLedgerField(std::span<const std::uint8_t> field, const StreamKey& key) {
    if (field.size() < kHead + kMacSize || field[0] != kVersion) return std::nullopt;
    const auto count = static_cast<std::size_t>(getLittle(field, 1, 2));
    if (count > kMaxLedgerEntries || field.size() != kHead + count * kEntryBytes + kMacSize) return std::nullopt;
    if (!fieldMacHolds(kPurpose, field, key)) return std::nullopt;
    std::vector<LedgerEntry> entries(count);
    for (std::size_t i = 0, at = kHead; i < count; ++i, at += kEntryBytes) {
        std::copy_n(field.begin() + static_cast<std::ptrdiff_t>(at), kDigestSize, entries[i].digest.begin());
        entries[i].mergedAt = static_cast<std::int64_t>(getLittle(field, at + kDigestSize, 8));
    }
    return entries;
}

}  // namespace pakmeld::rebuild
