#include "rebuild/deflate_beside.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/rebuild/deflate_fixtures.h"
#include "tests/rebuild/segmented_archive.h"

namespace pakmeld::rebuild {
namespace {

namespace fs = std::filesystem;
using testing::crcOf;
using testing::inflateAll;
using testing::mailText;
using testing::sinkInto;
using testing::sourceOf;

constexpr std::size_t kChunk = 65536;

class DeflateBesideTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("deflate-beside-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static std::span<const std::uint8_t> bytesOf(const std::string& s, std::size_t from, std::size_t length) {
        return {reinterpret_cast<const std::uint8_t*>(s.data()) + from, length};
    }

    fs::path dir_;
};

// Handed over in pieces of any size, the bytes come out as the one stream that
// parallelDeflate makes of them at once: the same deflate data, the same summary.
TEST_F(DeflateBesideTest, MakesTheStreamParallelDeflateMakesOfTheSameBytes) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t piece;
    };
    const Case cases[] = {
        {"nothing", "", 1},
        {"a few bytes", "short text", 3},
        {"shorter than the parallel threshold", mailText(3 * kChunk, 1), 4093},
        {"many chunks, texts of mail size", mailText(9 * 1024 * 1024 + 17, 2), 2917},
        {"pieces larger than the hand-over buffers", mailText(5 * 1024 * 1024 + 5, 3), 3 * 1024 * 1024 + 1},
    };
    const ParallelDeflateOptions options{.chunkSize = kChunk, .threads = 4, .maxInFlight = 6};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir_ / "deflated";
        DeflateBeside beside(out, options);
        for (std::size_t at = 0; at < c.input.size(); at += c.piece) {
            ASSERT_TRUE(beside.write(bytesOf(c.input, at, std::min(c.piece, c.input.size() - at))));
        }
        const auto copy = beside.finish("X.DAT");
        ASSERT_TRUE(copy.has_value());
        std::string expected;
        const ParallelDeflate direct = parallelDeflate(sourceOf(c.input), sinkInto(expected), options);
        ASSERT_TRUE(direct.ok());
        const std::string made = contents(out);
        EXPECT_EQ(made, expected);
        EXPECT_EQ(inflateAll(made), c.input);
        EXPECT_EQ(copy->name, "X.DAT");
        EXPECT_EQ(copy->path, out);
        EXPECT_EQ(copy->summary.uncompressedSize, c.input.size());
        EXPECT_EQ(copy->summary.crc, crcOf(c.input));
        EXPECT_EQ(copy->summary.compressedSize, made.size());
        EXPECT_EQ(copy->compressedCrc, crcOf(made));
    }
}

// A deflate that can't write its file refuses the bytes and gives no copy, and
// one given up on before its end stops; neither leaves the writer waiting.
TEST_F(DeflateBesideTest, GivesNoCopyWhenItCannotFinish) {
    // More than the hand-over buffers and the chunks in flight hold together.
    const std::string input = mailText(16 * 1024 * 1024, 4);
    const ParallelDeflateOptions options{.chunkSize = kChunk, .threads = 2, .maxInFlight = 4};
    {
        DeflateBeside beside(dir_ / "missing" / "deflated", options);
        EXPECT_FALSE(beside.write(bytesOf(input, 0, input.size())));
        EXPECT_FALSE(beside.finish("X.DAT").has_value());
    }
    {
        // /dev/full takes no byte: the deflate's sink fails, and the writer learns it.
        DeflateBeside beside("/dev/full", options);
        bool refused = false;
        for (std::size_t at = 0; at < input.size() && !refused; at += 65536) {
            refused = !beside.write(bytesOf(input, at, 65536));
        }
        EXPECT_TRUE(refused);
        EXPECT_FALSE(beside.finish("X.DAT").has_value());
    }
    {
        DeflateBeside beside(dir_ / "abandoned", options);
        ASSERT_TRUE(beside.write(bytesOf(input, 0, input.size() / 2)));
        // Gone without finish(), as when the rewrite stops: the destructor stops
        // the deflate waiting for more, instead of waiting for it forever.
    }
}

// Deflated with segment starts, the stream is still the one stream of those bytes,
// and each segment it names inflates on its own to its part of them.
TEST_F(DeflateBesideTest, SegmentsInflateOnTheirOwn) {
    const std::string input = mailText(3 * 1024 * 1024, 5);
    // Starts asked for, in bytes written; one too close to the one before is not made.
    const std::vector<std::size_t> asked = {200000, 200000 + kMinStreamSegment - 1, 900001, 2500000};
    const std::vector<std::size_t> made = {200000, 900001, 2500000};
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        DeflateBeside beside(dir_ / "deflated", {.chunkSize = kChunk, .threads = threads, .maxInFlight = 6});
        const auto copy = testing::deflateWithStarts(beside, input, asked, "X.FTI");
        ASSERT_TRUE(copy.has_value());
        const std::string stream = contents(dir_ / "deflated");
        EXPECT_EQ(inflateAll(stream), input);
        EXPECT_EQ(copy->summary.compressedSize, stream.size());
        EXPECT_EQ(copy->summary.crc, crcOf(input));
        EXPECT_EQ(copy->compressedCrc, crcOf(stream));
        ASSERT_EQ(copy->segments.size(), made.size());
        std::vector<StreamSegment> bounds = {{}};
        bounds.insert(bounds.end(), copy->segments.begin(), copy->segments.end());
        bounds.push_back({input.size(), stream.size() - kEmptyFinalBlock.size()});
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            SCOPED_TRACE(i);
            if (i > 0) {
                EXPECT_EQ(bounds[i].uncompressedOffset, made[i - 1]);
            }
            const StreamSegment from = bounds[i], to = bounds[i + 1];
            std::string alone = stream.substr(from.compressedOffset, to.compressedOffset - from.compressedOffset);
            alone += "\x03";
            alone.push_back('\0');
            EXPECT_EQ(inflateAll(alone),
                      input.substr(from.uncompressedOffset, to.uncompressedOffset - from.uncompressedOffset));
        }
    }
}

// Asked to, it starts a segment after each so many bytes, wherever the pieces end.
TEST_F(DeflateBesideTest, StartsASegmentEverySoManyBytes) {
    const std::string input = mailText(1000000, 9);
    DeflateBeside beside(dir_ / "deflated", {.chunkSize = kChunk, .threads = 4, .maxInFlight = 6});
    beside.segmentEvery(300000);
    for (std::size_t at = 0; at < input.size(); at += 70001) {
        ASSERT_TRUE(beside.write(bytesOf(input, at, std::min<std::size_t>(70001, input.size() - at))));
    }
    const auto copy = beside.finish("X.DAT");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(inflateAll(contents(dir_ / "deflated")), input);
    std::vector<std::uint64_t> starts;
    for (const StreamSegment& s : copy->segments) starts.push_back(s.uncompressedOffset);
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{300000, 600000, 900000}));
}

// A later file that holds an old member's bytes again copies those of its segments
// that lie wholly among them, and only while they inflate to the bytes written.
class DeflateBesideCopyTest : public DeflateBesideTest {
protected:
    static constexpr std::size_t kOldSize = 2 * 1024 * 1024;
    static constexpr StreamKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    const ParallelDeflateOptions options_{.chunkSize = kChunk, .threads = 4, .maxInFlight = 6};

    void SetUp() override {
        DeflateBesideTest::SetUp();
        old_ = mailText(kOldSize, 6);
        // Four segments: [0, 300000) [300000, 1000000) [1000000, 1700000) [1700000, end).
        DeflateBeside beside(dir_ / "old.deflated", options_);
        const std::size_t starts[] = {300000, 1000000, 1700000};
        const auto copy = testing::deflateWithStarts(beside, old_, starts, "X.FTI");
        ASSERT_TRUE(copy.has_value());
        ASSERT_EQ(copy->segments.size(), 3u);
        oldCopy_ = *copy;
        oldStream_ = contents(dir_ / "old.deflated");
        writeArchive(oldCopy_, kKey);
        std::ofstream(dir_ / "X.FTI", std::ios::binary) << old_;
    }

    // old.zip, holding the stream as X.FTI with its field made with `key`.
    void writeArchive(const DeflatedCopy& copy, const StreamKey& key) {
        testing::writeSegmentedArchive(dir_ / "old.zip", "X.FTI", copy, key, copy.segments);
    }

    std::optional<OldSegments> old() { return oldSegmentsOf(dir_ / "old.zip", "x.fti", kKey, dir_ / "X.FTI"); }

    std::string old_, oldStream_;
    DeflatedCopy oldCopy_;
};

// A segment whose deflate data, ended by a final block, inflates alone to its bytes
// starts where one is said to start and ends where the next does: how many do so.
std::size_t segmentsInflatingAlone(const std::string& stream, const std::vector<StreamSegment>& segments,
                                   const std::string& all) {
    std::vector<StreamSegment> bounds{StreamSegment{}};
    bounds.insert(bounds.end(), segments.begin(), segments.end());
    bounds.push_back({all.size(), stream.size() - kEmptyFinalBlock.size()});
    std::size_t alone = 0;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string data =
            stream.substr(bounds[i].compressedOffset, bounds[i + 1].compressedOffset - bounds[i].compressedOffset) +
            std::string(kEmptyFinalBlock.begin(), kEmptyFinalBlock.end());
        const std::string bytes = all.substr(bounds[i].uncompressedOffset,
                                             bounds[i + 1].uncompressedOffset - bounds[i].uncompressedOffset);
        if (inflateAll(data) == bytes) ++alone;
    }
    return alone;
}

TEST_F(DeflateBesideCopyTest, CopiesTheOldSegmentsThatLieWhollyAmongTheBytesWritten) {
    // New headers, then the old bytes from 250000 to 1800000, then new ones: the
    // old segments [300000, 1000000) and [1000000, 1700000) are copied.
    const std::string before = mailText(150000, 7), after = mailText(400000, 8);
    const std::string again = old_.substr(250000, 1550000);
    auto o = old();
    ASSERT_TRUE(o.has_value());
    ASSERT_EQ(o->starts.size(), 4u);
    DeflateBeside beside(dir_ / "new.deflated", options_, std::move(o));
    ASSERT_TRUE(beside.write(bytesOf(before, 0, before.size())));
    beside.segmentStart();
    beside.sameAsOld(250000, again.size());
    for (std::size_t at = 0; at < again.size(); at += 4099) {
        ASSERT_TRUE(beside.write(bytesOf(again, at, std::min<std::size_t>(4099, again.size() - at))));
    }
    beside.segmentStart();
    ASSERT_TRUE(beside.write(bytesOf(after, 0, after.size())));
    const auto copy = beside.finish("X.FTI");
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->copiedFromOld, 1400000u);
    const std::string stream = contents(dir_ / "new.deflated");
    const std::string all = before + again + after;
    EXPECT_EQ(inflateAll(stream), all);
    EXPECT_EQ(copy->summary.uncompressedSize, all.size());
    EXPECT_EQ(copy->summary.crc, crcOf(all));
    EXPECT_EQ(copy->compressedCrc, crcOf(stream));
    // The copied segments' compressed bytes are there as they were.
    const auto oldSegments = old()->starts;
    const std::string copied = oldStream_.substr(oldSegments[1].compressedOffset,
                                                 oldSegments[3].compressedOffset - oldSegments[1].compressedOffset);
    EXPECT_NE(stream.find(copied), std::string::npos);
    // Segments start where asked, where the copy starts, where each old segment
    // starts within it and where the deflate goes on after it; each inflates alone.
    std::vector<std::uint64_t> starts;
    for (const StreamSegment& start : copy->segments) starts.push_back(start.uncompressedOffset);
    const std::uint64_t copyAt = before.size() + (oldSegments[1].uncompressedOffset - 250000);
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{before.size(), copyAt,
                                                  copyAt + oldSegments[2].uncompressedOffset - oldSegments[1].uncompressedOffset,
                                                  copyAt + copy->copiedFromOld, before.size() + again.size()}));
    EXPECT_EQ(segmentsInflatingAlone(stream, copy->segments, all), copy->segments.size() + 1);
}

// Old bytes written with a segment every so many bytes: no segment starts among the
// copied ones, and the segments after the copy keep their spacing from its end.
TEST_F(DeflateBesideCopyTest, ASegmentEveryNBytesLeavesTheCopiedBytesAlone) {
    const std::string again = old_.substr(250000, 1550000), after = mailText(700000, 9);
    const std::uint64_t every = 300000;
    auto o = old();
    ASSERT_TRUE(o.has_value());
    const auto oldSegments = o->starts;
    DeflateBeside beside(dir_ / "new.deflated", options_, std::move(o));
    beside.segmentEvery(every);
    beside.sameAsOld(250000, again.size());
    for (std::size_t at = 0; at < again.size(); at += 70001) {
        ASSERT_TRUE(beside.write(bytesOf(again, at, std::min<std::size_t>(70001, again.size() - at))));
    }
    ASSERT_TRUE(beside.write(bytesOf(after, 0, after.size())));
    const auto copy = beside.finish("X.FTI");
    ASSERT_TRUE(copy.has_value());
    const std::string stream = contents(dir_ / "new.deflated");
    const std::string all = again + after;
    EXPECT_EQ(inflateAll(stream), all);
    const std::uint64_t copyAt = oldSegments[1].uncompressedOffset - 250000;
    const std::uint64_t copyEnd = oldSegments[3].uncompressedOffset - 250000;
    EXPECT_EQ(copy->copiedFromOld, copyEnd - copyAt);
    std::vector<std::uint64_t> starts;
    for (const StreamSegment& start : copy->segments) starts.push_back(start.uncompressedOffset);
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{copyAt, oldSegments[2].uncompressedOffset - 250000, copyEnd,
                                                  copyEnd + every, copyEnd + 2 * every}));
    EXPECT_EQ(segmentsInflatingAlone(stream, copy->segments, all), copy->segments.size() + 1);
}

TEST_F(DeflateBesideCopyTest, BytesOtherThanTheOldOnesStopTheDeflate) {
    // Announced as the old bytes from 0 on, but one byte in the second segment differs.
    std::string again = old_.substr(0, 1200000);
    again[600000] ^= 0x20;
    DeflateBeside beside(dir_ / "new.deflated", options_, old());
    bool refused = false;
    beside.sameAsOld(0, again.size());
    for (std::size_t at = 0; at < again.size() && !refused; at += 65536) {
        refused = !beside.write(bytesOf(again, at, std::min<std::size_t>(65536, again.size() - at)));
    }
    EXPECT_FALSE(beside.finish("X.FTI").has_value());
}

TEST_F(DeflateBesideCopyTest, AnOldMemberIsASourceOfSegmentsOnlyWhenItsFieldAndTheFileVouchForIt) {
    StreamKey other = kKey;
    other[0] ^= 1;
    struct Case {
        const char* name;
        std::function<std::optional<OldSegments>()> look;
    };
    const Case cases[] = {
        {"a field made with another key",
         [&] {
             writeArchive(oldCopy_, other);
             return old();
         }},
        {"asked with another key", [&] { return oldSegmentsOf(dir_ / "old.zip", "x.fti", other, dir_ / "X.FTI"); }},
        {"a file of other bytes",
         [&] {
             std::string changed = old_;
             changed[5] ^= 1;
             std::ofstream(dir_ / "X.FTI", std::ios::binary) << changed;
             return old();
         }},
        {"a file cut short",
         [&] {
             fs::resize_file(dir_ / "X.FTI", old_.size() - 1);
             return old();
         }},
        {"a member of another name", [&] { return oldSegmentsOf(dir_ / "old.zip", "y.fti", kKey, dir_ / "X.FTI"); }},
        {"a field without segments",
         [&] {
             DeflatedCopy plain = oldCopy_;
             plain.segments.clear();
             writeArchive(plain, kKey);
             return old();
         }},
    };
    ASSERT_TRUE(old().has_value());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_FALSE(c.look().has_value());
    }
}

}  // namespace
}  // namespace pakmeld::rebuild
