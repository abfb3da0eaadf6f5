/*
 * Checks that a scan record survives being written as a line of seven decimal numbers and read
 * back, and that unsound lines are refused. The parser must reject both broken text and numbers
 * that contradict each other. The last test covers the list that keeps such records by file name
 * and kind, where keeping a record again replaces the earlier one.
 */
#include "rebuild/scan_record.h"

#include <gtest/gtest.h>

#include <string>


namespace pakmeld::rebuild {
namespace {

// The numbers agree with each other: 38691042 compressed bytes are 309528336 bits, and `endBit`
// lies 6 bits before that, within the last byte. The last block starts before the end in both the
// compressed and the uncompressed data. `compressedCrc` has its top bit set, so a signed 32-bit
// conversion would show in the text.
const ScanRecord kRecord{.summary = {.compressedSize = 38691042, .uncompressedSize = 104858470, .crc = 0x1d6ea2c7},
                         .lastBlockBit = 309527790,
                         .endBit = 309528330,
                         .lastBlockOffset = 104849000,
                         .compressedCrc = 0xfedcba98};

// `describes` compares the summary's three values, the other fields are compared one by one. A
// field added to the record must be added here, or a difference in it goes unnoticed.
bool same(const ScanRecord& a, const ScanRecord& b) {
    return a.describes(b.summary.crc, b.summary.uncompressedSize, b.summary.compressedSize) &&
           a.lastBlockBit == b.lastBlockBit && a.endBit == b.endBit && a.lastBlockOffset == b.lastBlockOffset &&
           a.compressedCrc == b.compressedCrc;
}

TEST(ScanRecord, ItsFieldsReadBackAsTheRecordThatDescribesItsMember) {
    const std::string text = scanRecordFields(kRecord);
    EXPECT_EQ(text, "493789895 104858470 38691042 309527790 309528330 104849000 4275878552");
    const auto back = parseScanRecordFields(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(same(*back, kRecord));
    // One value is changed at a time, so each of the three must take part in the match.
    EXPECT_FALSE(back->describes(kRecord.summary.crc ^ 1, kRecord.summary.uncompressedSize,
                                 kRecord.summary.compressedSize));
    EXPECT_FALSE(back->describes(kRecord.summary.crc, kRecord.summary.uncompressedSize + 1,
                                 kRecord.summary.compressedSize));
    EXPECT_FALSE(back->describes(kRecord.summary.crc, kRecord.summary.uncompressedSize,
                                 kRecord.summary.compressedSize - 1));
}

TEST(ScanRecord, FieldsThatAreNotWholeAndSoundAreNone) {
    const std::string good = scanRecordFields(kRecord);
    struct Case {
        const char* name;
        std::string text;
    };
    // The first rows damage the text of a good record; half of it ends inside the fourth number.
    // The later rows are well formed but for one value. 4294967296 is 2^32, one more than a CRC
    // can be. With a compressed size of 1 the stream has 8 bits, so an end at 9 is too far, and an
    // end at 8 with the last block also at 8 leaves that block empty.
    const Case cases[] = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() / 2)},
        {"a field less", good.substr(0, good.rfind(' '))},
        {"a field more", good + " 7"},
        {"a space more", good + " "},
        {"a line's end", good + "\n"},
        {"not a number", "abc 2 1 0 8 0 0"},
        {"a CRC wider than 32 bits", "4294967296 2 1 0 8 0 0"},
        {"the end before the last block", "5 2 1 8 8 0 0"},
        {"the end beyond the compressed size", "5 2 1 0 9 0 0"},
        {"the last block beyond the data", "5 2 1 0 8 3 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parseScanRecordFields(c.text).has_value());
    }
    // Sits on the limits the rows above cross: the end at bit 8 of 1 byte, and the last block's
    // offset at 2 of 2 bytes.
    EXPECT_TRUE(parseScanRecordFields("5 2 1 0 8 2 0").has_value()) << "the smallest sound record";
}

// A file's name is matched as the files of a packet are, its case aside; a file
// has one record of each kind, and dropping one leaves the other.
TEST(MemberStreams, OneOfEachKindPerFileWhateverTheCaseOfItsName) {
    ScanRecord other = kRecord;
    // Differs from `kRecord` in one bit, enough for `same` to tell which of the two was kept.
    other.compressedCrc ^= 1;
    MemberStreams streams;
    keepStream(streams, "DUSKMOOR.DAT", MemberStream::Kind::Scanned, kRecord);
    keepStream(streams, "duskmoor.dat", MemberStream::Kind::Packed, other);
    keepStream(streams, "duskmoor.fti", MemberStream::Kind::Scanned, other);
    keepStream(streams, "Duskmoor.Dat", MemberStream::Kind::Scanned, other);  // replaces the first
    // Four calls leave three records, because the fourth has the name and kind of the first.
    ASSERT_EQ(streams.size(), 3u);
    const ScanRecord* scanned = findStream(streams, "duskmoor.DAT", MemberStream::Kind::Scanned);
    const ScanRecord* packed = findStream(streams, "DUSKMOOR.dat", MemberStream::Kind::Packed);
    ASSERT_NE(scanned, nullptr);
    ASSERT_NE(packed, nullptr);
    EXPECT_TRUE(same(*scanned, other));
    EXPECT_TRUE(same(*packed, other));
    EXPECT_EQ(findStream(streams, "duskmoor.fti", MemberStream::Kind::Packed), nullptr);
    EXPECT_EQ(findStream(streams, "duskmoor.xti", MemberStream::Kind::Scanned), nullptr);

    dropStream(streams, "DUSKMOOR.DAT", MemberStream::Kind::Packed);
    EXPECT_EQ(findStream(streams, "duskmoor.dat", MemberStream::Kind::Packed), nullptr);
    EXPECT_NE(findStream(streams, "duskmoor.dat", MemberStream::Kind::Scanned), nullptr);
    EXPECT_NE(findStream(streams, "duskmoor.fti", MemberStream::Kind::Scanned), nullptr);
}

}  // namespace
}  // namespace pakmeld::rebuild
