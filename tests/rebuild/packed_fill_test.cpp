// A file left packed is unpacked on a worker while its reader takes the bytes it
// asks for, in any order, and is vouched for only once the whole is the member.
#include "rebuild/packed_fill.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rebuild/deflate_append.h"
#include "rebuild/deflate_beside.h"
#include "rebuild/zip_handles.h"
#include "tests/rebuild/deflate_fixtures.h"
#include "tests/rebuild/segmented_archive.h"

namespace pakmeld::rebuild {
namespace {

namespace fs = std::filesystem;

constexpr StreamKey kKey = {3, 1, 4};
const std::string kName = "X.DAT";

class PackedFillTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("packed-fill-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "work");
        content_ = testing::mailText(1500000, 5);
        DeflateBeside beside(dir_ / "deflated", {.chunkSize = 65536, .threads = 4, .maxInFlight = 6});
        // The two starts cut the 1500000 bytes at 300000 and 900000, and the stream must name a
        // segment for each.
        const std::size_t starts[] = {300000, 900000};
        auto copy = testing::deflateWithStarts(beside, content_, starts, kName);
        ASSERT_TRUE(copy.has_value());
        ASSERT_EQ(copy->segments.size(), 2u);
        copy_ = *copy;
        testing::writeSegmentedArchive(dir_ / "a.zip", kName, copy_, kKey, copy_.segments);
        leavePacked(writtenStreamRecord(copy_.summary, copy_.compressedCrc));
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The file as validation leaves it: the member's size, none of its bytes, and the
    // record that the work copy's record keeps.
    void leavePacked(const ScanRecord& record) {
        packed_ = record;
        std::ofstream(work() / kName, std::ios::binary | std::ios::trunc).close();
        fs::resize_file(work() / kName, content_.size());
    }

    fs::path work() const { return dir_ / "work"; }

    std::string fileBytes() const {
        std::ifstream in(work() / kName, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Reads the file back to front in pieces of `piece` bytes; nullopt once a read fails.
    static std::optional<std::string> readBackwards(PackedFill& fill, std::size_t size, std::size_t piece) {
        std::string out(size, '\0');
        // With 1500000 bytes and a piece of 70001, the first read is [1429999, 1500000) and the
        // 22nd and last is [0, 29979). The start is held at 0 because the unsigned subtraction
        // would wrap.
        for (std::size_t end = size; end > 0;) {
            const std::size_t from = end > piece ? end - piece : 0;
            auto* at = reinterpret_cast<std::uint8_t*>(out.data()) + from;
            if (!fill.read(from, {at, end - from}, [] {})) return std::nullopt;
            end = from;
        }
        return out;
    }

    fs::path dir_;
    std::string content_;
    DeflatedCopy copy_;
    ScanRecord packed_;
};

TEST_F(PackedFillTest, ReadsInAnyOrderWhatTheMemberHolds) {
    const StreamKey otherKey = {2, 7, 1};
    struct Case {
        const char* name;
        const StreamKey* key;  // the segments are used only with the key that made the field
    };
    const Case cases[] = {{"in segments", &kKey}, {"one stream, no key", nullptr}, {"one stream, another key", &otherKey}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        leavePacked(writtenStreamRecord(copy_.summary, copy_.compressedCrc));
        PackedFill fill(dir_ / "a.zip", work(), kName, c.key, packed_);
        EXPECT_TRUE(readBackwards(fill, content_.size(), 70001) == content_);
        EXPECT_TRUE(fill.finish({}));
        EXPECT_TRUE(fileBytes() == content_);
    }
}

TEST_F(PackedFillTest, AFillThatFailsLetsNoReadPass) {
    struct Case {
        const char* name;
        std::function<void()> spoil;
    };
    const Case cases[] = {
        {"a record of another CRC",
         [&] {
             packed_ = writtenStreamRecord(copy_.summary, copy_.compressedCrc);
             packed_.summary.crc ^= 1;
         }},
        {"a record of another size",
         [&] {
             packed_ = writtenStreamRecord(copy_.summary, copy_.compressedCrc);
             packed_.summary.uncompressedSize -= 1;
         }},
        {"a member of other bytes under the record's sizes",
         [&] {
             std::string other = content_;
             other[700000] ^= 0x20;
             DeflateBeside beside(dir_ / "other", {.chunkSize = 65536, .threads = 2});
             auto copy = testing::deflateWithStarts(beside, other, {}, kName);
             ASSERT_TRUE(copy.has_value());
             // The field vouches for the new bytes; the record still describes the old ones.
             testing::writeSegmentedArchive(dir_ / "a.zip", kName, *copy, kKey, {});
         }},
        {"no archive", [&] { fs::remove(dir_ / "a.zip"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::writeSegmentedArchive(dir_ / "a.zip", kName, copy_, kKey, copy_.segments);
        leavePacked(writtenStreamRecord(copy_.summary, copy_.compressedCrc));
        c.spoil();
        PackedFill fill(dir_ / "a.zip", work(), kName, &kKey, packed_);
        std::vector<std::uint8_t> last(1000);
        EXPECT_FALSE(fill.read(content_.size() - last.size(), last, [] {}));
        EXPECT_FALSE(fill.finish({}));
    }
}

// A member as a BBS wrote it (deflated by libzip, no field), left packed with the
// record that one inflate found: it is filled in one piece, read in any order, and
// vouched for once whole; a record of other bytes lets no read pass.
TEST_F(PackedFillTest, AStreamNotWrittenHereIsFilledInOnePiece) {
    const fs::path archive = dir_ / "bbs.zip";
    {
        int error = 0;
        zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ASSERT_NE(z, nullptr);
        zip_source_t* source = zip_source_buffer(z, content_.data(), content_.size(), 0);
        const zip_int64_t index = zip_file_add(z, kName.c_str(), source, 0);
        ASSERT_GE(index, 0);
        ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6), 0);
        ASSERT_EQ(zip_close(z), 0);
    }
    const ZipHandle z = openArchiveForReading(archive);
    ASSERT_TRUE(z);
    const DeflateScan scan = scanStream(
        [&]() -> ByteSource {
            std::shared_ptr<zip_file_t> f(zip_fopen(z.get(), kName.c_str(), ZIP_FL_COMPRESSED), zip_fclose);
            return [f](std::span<std::uint8_t> into) -> std::int64_t {
                return f ? zip_fread(f.get(), into.data(), into.size()) : -1;
            };
        },
        nullptr);
    ASSERT_TRUE(scan.ok());
    ASSERT_NE(scan.endBit, endOfWrittenStream(scan.summary.compressedSize).endBit) << "ended as streams written here";
    struct Case {
        const char* name;
        bool otherCrc;
    };
    for (const Case& c : {Case{"its record", false}, Case{"a record of another CRC", true}}) {
        SCOPED_TRACE(c.name);
        ScanRecord record = scanRecordOf(scan);
        if (c.otherCrc) record.summary.crc ^= 1;
        leavePacked(record);
        PackedFill fill(archive, work(), kName, &kKey, packed_);
        const auto read = readBackwards(fill, content_.size(), 70001);
        EXPECT_EQ(read.has_value(), !c.otherCrc);
        if (read) { EXPECT_TRUE(*read == content_); }
        EXPECT_EQ(fill.finish({}), !c.otherCrc);
        if (!c.otherCrc) { EXPECT_TRUE(fileBytes() == content_); }
    }
}

}  // namespace
}  // namespace pakmeld::rebuild
