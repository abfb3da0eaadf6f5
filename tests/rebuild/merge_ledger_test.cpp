// The ledger field: trusted only whole and made with the user's key, holding the
// most recent entries only.
#include "rebuild/merge_ledger.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <vector>

namespace pakmeld::rebuild {
namespace {

using base::StreamKey;

// Keys made with different fills differ in every byte, so keyOf(0x5b) below is a plainly different
// key from kKey.
constexpr StreamKey keyOf(std::uint8_t fill) {
    StreamKey key{};
    for (auto& b : key) b = fill;
    return key;
}

const StreamKey kKey = keyOf(0x5a);

// The digest and the time both derive from n, so entries with different n compare unequal. Values
// wrap at 256: in a list of 300, entry 256 equals entry 0.
LedgerEntry entry(std::uint8_t n) {
    LedgerEntry e;
    for (std::size_t i = 0; i < e.digest.size(); ++i) e.digest[i] = static_cast<std::uint8_t>(n + i);
    e.mergedAt = 1'800'000'000 + n;
    return e;
}

std::vector<LedgerEntry> entries(int count) {
    std::vector<LedgerEntry> out;
    for (int i = 0; i < count; ++i) out.push_back(entry(static_cast<std::uint8_t>(i)));
    return out;
}

TEST(MergeLedgerField, GivesBackTheMostRecentEntriesItWasMadeWith) {
    struct Case {
        const char* name;
        int count;
    };
    // With 300 entries and room for 256, the expected tail starts at index 44, so a field that
    // kept the oldest entries would begin with entry 0 and fail.
    const Case cases[] = {{"none", 0}, {"one", 1}, {"as many as it holds", 256}, {"more", 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<LedgerEntry> all = entries(c.count);
        const std::vector<std::uint8_t> field = ledgerField(all, kKey);
        ASSERT_FALSE(field.empty());
        // A zip extra area has a 16-bit length, and 4 bytes of it go to the field's own ID and
        // size.
        EXPECT_LE(field.size(), 65535u - 4u) << "beyond what an extra field may hold";
        const auto trusted = trustedLedgerField(field, kKey);
        // For no entries this must be an empty list, not nullopt: an empty ledger is still a
        // trusted one.
        ASSERT_TRUE(trusted.has_value());
        const std::size_t kept = std::min<std::size_t>(all.size(), kMaxLedgerEntries);
        EXPECT_EQ(*trusted, std::vector<LedgerEntry>(all.end() - static_cast<std::ptrdiff_t>(kept), all.end()));
    }
}

TEST(MergeLedgerField, AnythingButOurOwnWholeFieldIsNotTrusted) {
    const std::vector<std::uint8_t> field = ledgerField(entries(3), kKey);
    // Shows that the untouched field is accepted, so the refusals below come from the changes made
    // to it.
    ASSERT_TRUE(trustedLedgerField(field, kKey).has_value());
    EXPECT_FALSE(trustedLedgerField(field, keyOf(0x5b)).has_value()) << "made with another key";
    for (std::size_t i = 0; i < field.size(); ++i) {
        std::vector<std::uint8_t> changed = field;
        changed[i] ^= 0x10;
        EXPECT_FALSE(trustedLedgerField(changed, kKey).has_value()) << "byte " << i << " changed";
    }
    for (std::size_t size = 0; size < field.size(); ++size) {
        const std::vector<std::uint8_t> cut(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(trustedLedgerField(cut, kKey).has_value()) << "cut to " << size;
    }
    // The genuine field is still a whole prefix here, so the total length has to be checked too.
    std::vector<std::uint8_t> longer = field;
    longer.push_back(0);
    EXPECT_FALSE(trustedLedgerField(longer, kKey).has_value());
}

}  // namespace
}  // namespace pakmeld::rebuild
