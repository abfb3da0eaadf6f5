// The private extra field: trusted only when it is whole, made with the user's
// key and describes the entry it came with; anything else is no field at all.
#include "rebuild/stream_field.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace pakmeld::rebuild {
namespace {

// Fills the key whatever its length, so the tests do not depend on how many bytes StreamKey has.
constexpr StreamKey keyOf(std::uint8_t fill) {
    StreamKey key{};
    for (auto& b : key) b = fill;
    return key;
}

const StreamKey kKey = keyOf(0x5a);

// The record these tests share. No stream stands behind it: writtenStreamRecord works out the
// block positions from the sizes, so no data has to be deflated.
ScanRecord written() {
    return writtenStreamRecord({.compressedSize = 1234567, .uncompressedSize = 3456789, .crc = 0xdeadbeef}, 0x01020304);
}

TEST(StreamField, VouchesForTheStreamItWasMadeFor) {
    const ScanRecord record = written();
    const std::vector<std::uint8_t> field = streamField(record, kKey);
    ASSERT_FALSE(field.empty());
    // The sizes and CRC are passed in as the archive entry would state them. The field is checked
    // against these and not only against itself.
    const auto trusted = trustedStreamField(field, kKey, record.summary.crc, record.summary.uncompressedSize,
                                            record.summary.compressedSize);
    ASSERT_TRUE(trusted.has_value());
    // These four values do not come from the arguments above, so they must have been carried by
    // the field or worked out again from the entry.
    EXPECT_EQ(trusted->compressedCrc, record.compressedCrc);
    EXPECT_EQ(trusted->lastBlockBit, record.lastBlockBit);
    EXPECT_EQ(trusted->endBit, record.endBit);
    EXPECT_EQ(trusted->lastBlockOffset, record.lastBlockOffset);
    EXPECT_TRUE(trusted->describes(record.summary.crc, record.summary.uncompressedSize, record.summary.compressedSize));
}

TEST(StreamField, AnythingButOurOwnFieldForThisEntryIsNotTrusted) {
    const ScanRecord record = written();
    const std::vector<std::uint8_t> field = streamField(record, kKey);
    struct Case {
        const char* name;
        // May alter the field, the key or the entry. The cases change one of the three and leave
        // the others right.
        std::function<void(std::vector<std::uint8_t>&, StreamKey&, DeflateSummary&)> change;
    };
    // The three entry cases keep a field with a valid MAC and move it to an entry it was not made
    // for. Key and MAC alone would accept it, so the entry's values have to count too.
    const Case cases[] = {
        {"made with another key", [](auto&, StreamKey& key, auto&) { key[7] ^= 1; }},
        {"entry of other bytes", [](auto&, auto&, DeflateSummary& entry) { entry.crc ^= 1; }},
        {"entry of another size", [](auto&, auto&, DeflateSummary& entry) { entry.uncompressedSize += 1; }},
        {"entry of another compressed size", [](auto&, auto&, DeflateSummary& entry) { entry.compressedSize -= 1; }},
        {"cut short", [](std::vector<std::uint8_t>& f, auto&, auto&) { f.pop_back(); }},
        {"longer", [](std::vector<std::uint8_t>& f, auto&, auto&) { f.push_back(0); }},
        {"empty", [](std::vector<std::uint8_t>& f, auto&, auto&) { f.clear(); }},
        {"another version", [](std::vector<std::uint8_t>& f, auto&, auto&) { f[0] = 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> f = field;
        StreamKey key = kKey;
        DeflateSummary entry = record.summary;
        c.change(f, key, entry);
        // Takes the altered copies, while record and field stay as they were for the next case.
        EXPECT_FALSE(trustedStreamField(f, key, entry.crc, entry.uncompressedSize, entry.compressedSize).has_value());
    }
    // A field changed anywhere no longer passes: its MAC or what it vouches for gives it away.
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The lowest and the highest bit of each byte, so that a byte only partly covered by the
        // check would show up.
        for (const std::uint8_t bit : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
            std::vector<std::uint8_t> f = field;
            f[i] ^= bit;
            EXPECT_FALSE(trustedStreamField(f, kKey, record.summary.crc, record.summary.uncompressedSize,
                                            record.summary.compressedSize)
                             .has_value())
                << "byte " << i;
        }
    }
}

TEST(StreamField, VouchesForTheSegmentStartsItNames) {
    const ScanRecord record = written();
    const DeflateSummary& entry = record.summary;
    // The last start lies close to both ends: one byte before the uncompressed size 3456789 and
    // three before the compressed size 1234567. It shows that starts near the end are still
    // accepted.
    const std::vector<StreamSegment> segments = {{1000, 300}, {2000000, 700000}, {3456788, 1234564}};
    const std::vector<std::uint8_t> field = streamField(record, kKey, segments);
    ASSERT_FALSE(field.empty());
    EXPECT_EQ(trustedStreamSegments(field, kKey, entry.crc, entry.uncompressedSize, entry.compressedSize), segments);
    // The record it vouches for is the same as without them; a field without names none.
    const auto trusted = trustedStreamField(field, kKey, entry.crc, entry.uncompressedSize, entry.compressedSize);
    ASSERT_TRUE(trusted.has_value());
    EXPECT_EQ(trusted->lastBlockOffset, record.lastBlockOffset);
    // A trusted field without starts gives an empty list, which is not the same as no result. The
    // caller can thus tell a stream with no named starts from a field it must not use.
    EXPECT_EQ(trustedStreamSegments(streamField(record, kKey), kKey, entry.crc, entry.uncompressedSize,
                                    entry.compressedSize),
              std::vector<StreamSegment>{});
    // Changed anywhere, it is not trusted.
    for (std::size_t i = 0; i < field.size(); ++i) {
        std::vector<std::uint8_t> f = field;
        f[i] ^= 0x10;
        EXPECT_FALSE(trustedStreamSegments(f, kKey, entry.crc, entry.uncompressedSize, entry.compressedSize))
            << "byte " << i;
    }
}

// Key and entry are right in each case, which leaves the starts as the only reason for refusal.
TEST(StreamField, SegmentStartsOutsideTheStreamOrOutOfOrderAreNotTrusted) {
    const ScanRecord record = written();
    const DeflateSummary& entry = record.summary;
    struct Case {
        const char* name;
        std::vector<StreamSegment> segments;
    };
    // Starts must rise strictly in both offsets, lie after byte 0 and come before the end of the
    // data and the empty final block. The lists that break the order do so in different ways:
    // {2000, 500}, {1000, 600} falls in the uncompressed offset, {1000, 500}, {2000, 400} in the
    // compressed one.
    const Case cases[] = {
        {"at the start", {{0, 0}}},
        {"out of order", {{2000, 500}, {1000, 600}}},
        {"twice", {{1000, 500}, {1000, 500}}},
        {"compressed offsets out of order", {{1000, 500}, {2000, 400}}},
        {"at the end", {{entry.uncompressedSize, 1000}}},
        {"in the final block", {{1000, entry.compressedSize - kEmptyFinalBlock.size()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto field = streamField(record, kKey, c.segments);
        EXPECT_FALSE(trustedStreamSegments(field, kKey, entry.crc, entry.uncompressedSize, entry.compressedSize));
        // Bad starts cost the whole field its trust. The record is not handed out either, even
        // though its own values are right.
        EXPECT_FALSE(trustedStreamField(field, kKey, entry.crc, entry.uncompressedSize, entry.compressedSize));
    }
    // More than a field holds: no field at all.
    std::vector<StreamSegment> many;
    // Counting from 1 gives starts that rise in both offsets and avoid the refused {0, 0}, so the
    // number of starts is all that can be wrong.
    for (std::size_t i = 1; i <= kMaxStreamSegments + 1; ++i) many.push_back({i, i});
    EXPECT_TRUE(streamField(record, kKey, many).empty());
    // Now exactly kMaxStreamSegments are left, and the full list must come back.
    many.pop_back();
    EXPECT_EQ(trustedStreamSegments(streamField(record, kKey, many), kKey, entry.crc, entry.uncompressedSize,
                                    entry.compressedSize),
              many);
}

}  // namespace
}  // namespace pakmeld::rebuild
