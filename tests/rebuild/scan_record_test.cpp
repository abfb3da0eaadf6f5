#include "rebuild/scan_record.h"

#include <gtest/gtest.h>

#include <string>

#include "base/file_ops.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::rebuild {
namespace {

using testing::TempDir;
using testing::writeFile;

const ScanRecord kRecord{.summary = {.compressedSize = 38691042, .uncompressedSize = 104858470, .crc = 0x1d6ea2c7},
                         .lastBlockBit = 309527790,
                         .endBit = 309528330,
                         .lastBlockOffset = 104849000,
                         .compressedCrc = 0xfedcba98};

bool same(const ScanRecord& a, const ScanRecord& b) {
    return a.describes(b.summary.crc, b.summary.uncompressedSize, b.summary.compressedSize) &&
           a.lastBlockBit == b.lastBlockBit && a.endBit == b.endBit && a.lastBlockOffset == b.lastBlockOffset &&
           a.compressedCrc == b.compressedCrc;
}

TEST(ScanRecord, KeptHiddenUnderTheLowerCasedNameAndReadBack) {
    TempDir dir;
    ASSERT_TRUE(writeScanRecord(dir.path(), "DUSKMOOR.DAT", kRecord));
    EXPECT_EQ(scanRecordPath(dir.path(), "DUSKMOOR.DAT"), dir / ".pakmeld-scan-duskmoor.dat");
    EXPECT_EQ(base::listFiles(dir.path(), "*.*"), std::vector<std::string>{}) << "a record would be packed";

    const auto back = readScanRecord(dir.path(), "duskmoor.dat");
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(same(*back, kRecord));
    EXPECT_FALSE(back->describes(kRecord.summary.crc ^ 1, kRecord.summary.uncompressedSize,
                                 kRecord.summary.compressedSize));
    EXPECT_FALSE(back->describes(kRecord.summary.crc, kRecord.summary.uncompressedSize + 1,
                                 kRecord.summary.compressedSize));
    EXPECT_FALSE(back->describes(kRecord.summary.crc, kRecord.summary.uncompressedSize,
                                 kRecord.summary.compressedSize - 1));
    EXPECT_FALSE(readScanRecord(dir.path(), "duskmoor.fti").has_value());
}

TEST(ScanRecord, RecordsThatAreNotWholeAndSoundAreNone) {
    TempDir dir;
    ASSERT_TRUE(writeScanRecord(dir.path(), "x.dat", kRecord));
    const std::string good = testing::readFile(scanRecordPath(dir.path(), "x.dat"));
    ASSERT_EQ(good.back(), '\n');
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() - 3)},
        {"without its line end", good.substr(0, good.size() - 1)},
        {"another program's", "other-scan" + good.substr(good.find(' '))},
        {"a later version", "pakmeld-scan 2" + good.substr(good.find(' ', good.find(' ') + 1))},
        {"a field more", good.substr(0, good.size() - 1) + " 7\n"},
        {"not a number", "pakmeld-scan 1 abc 2 1 0 8 0 0\n"},
        {"a CRC wider than 32 bits", "pakmeld-scan 1 4294967296 2 1 0 8 0 0\n"},
        {"the end before the last block", "pakmeld-scan 1 5 2 1 8 8 0 0\n"},
        {"the end beyond the compressed size", "pakmeld-scan 1 5 2 1 0 9 0 0\n"},
        {"the last block beyond the data", "pakmeld-scan 1 5 2 1 0 8 3 0\n"},
        {"far too long", good.substr(0, good.size() - 1) + std::string(300, ' ') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(scanRecordPath(dir.path(), "x.dat"), c.text);
        EXPECT_FALSE(readScanRecord(dir.path(), "x.dat").has_value());
    }
    writeFile(scanRecordPath(dir.path(), "x.dat"), "pakmeld-scan 1 5 2 1 0 8 2 0\n");
    EXPECT_TRUE(readScanRecord(dir.path(), "x.dat").has_value()) << "the smallest sound record";
}

}  // namespace
}  // namespace pakmeld::rebuild
