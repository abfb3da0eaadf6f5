// A member written in segments inflates on every core into its file, and only
// while the segments are those of its stream.
#include "rebuild/segment_inflate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "rebuild/deflate_beside.h"
#include "tests/rebuild/deflate_fixtures.h"
#include "tests/rebuild/segmented_archive.h"

namespace pakmeld::rebuild {
namespace {

namespace fs = std::filesystem;

// Goes into the archive's field only; the tests pass the segments to `inflateSegmentsInto`
// directly.
constexpr StreamKey kKey = {9, 8, 7};

class SegmentInflateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's files.
        dir_ = fs::temp_directory_path() / ("segment-inflate-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        content_ = testing::mailText(2500000, 11);
        DeflateBeside beside(dir_ / "deflated", {.chunkSize = 65536, .threads = 4, .maxInFlight = 6});
        // None is a multiple of the chunk size: 400000 is 6 chunks of 65536 and 6784 bytes more.
        // So a segment has to start in the middle of a chunk.
        const std::size_t starts[] = {400000, 1100000, 2000000};
        auto copy = testing::deflateWithStarts(beside, content_, starts, "X.FTI");
        ASSERT_TRUE(copy.has_value());
        // The stream's own beginning is not listed, so three starts give three entries although
        // they divide the data into four parts.
        ASSERT_EQ(copy->segments.size(), 3u);
        copy_ = *copy;
        // An assertion that fails in this helper counts as a fatal failure of `SetUp`, and the
        // test body is then skipped.
        testing::writeSegmentedArchive(dir_ / "a.zip", "X.FTI", copy_, kKey, copy_.segments);
    }
    // Runs even when `SetUp` failed, so the directory does not outlive the test.
    void TearDown() override { fs::remove_all(dir_); }

    // Inflates into a fresh file; its bytes, or nullopt when the inflate failed.
    std::optional<std::string> inflated(const DeflateSummary& summary, const std::vector<StreamSegment>& segments) {
        const fs::path out = dir_ / "out";
        // Truncated each time, so bytes from an earlier call can't make a later one look right.
        base::UniqueFd fd(::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        EXPECT_GE(fd.get(), 0);
        int yields = 0;
        // The 0 is the index of the archive's only member.
        if (!inflateSegmentsInto(dir_ / "a.zip", 0, summary, segments, fd.get(), [&] { ++yields; }).ok) {
            return std::nullopt;
        }
        EXPECT_GT(yields, 0);
        std::ifstream in(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path dir_;
    std::string content_;
    DeflatedCopy copy_;
};

TEST_F(SegmentInflateTest, InflatesEverySegmentIntoItsPlace) {
    // Comparing the whole content shows that each part was written at its own offset, in whatever
    // order the parts were finished.
    EXPECT_EQ(inflated(copy_.summary, copy_.segments), content_);
    // Fewer starts than the stream has: the segments they make inflate on their own too.
    EXPECT_EQ(inflated(copy_.summary, {copy_.segments[1]}), content_);
}

TEST_F(SegmentInflateTest, FailsWhereTheSegmentsAreNotThoseOfTheStream) {
    struct Case {
        const char* name;
        std::function<void(DeflateSummary&, std::vector<StreamSegment>&)> change;
    };
    // Each row spoils one thing. The offsets moved by a byte and the start halfway between two
    // others stay in ascending order, so checking the order alone would not catch them. With
    // starts at 400000 and 1100000 the halfway one claims 750000, where no segment begins. The
    // changed CRC leaves all offsets right, so only the checksum of the inflated data can show it.
    const Case cases[] = {
        {"a compressed offset a byte off", [](auto&, auto& s) { s[1].compressedOffset += 1; }},
        {"an uncompressed offset a byte off", [](auto&, auto& s) { s[1].uncompressedOffset -= 1; }},
        {"a start inside a segment",
         [](auto&, auto& s) { s[1] = {(s[0].uncompressedOffset + s[1].uncompressedOffset) / 2,
                                      (s[0].compressedOffset + s[1].compressedOffset) / 2}; }},
        {"another CRC", [](DeflateSummary& d, auto&) { d.crc ^= 1; }},
        {"a longer file", [](DeflateSummary& d, auto&) { d.uncompressedSize += 1; }},
        {"starts out of order", [](auto&, auto& s) { std::swap(s[0], s[1]); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies, so that a row's change does not carry over into the next.
        DeflateSummary summary = copy_.summary;
        std::vector<StreamSegment> segments = copy_.segments;
        c.change(summary, segments);
        EXPECT_FALSE(inflated(summary, segments).has_value());
    }
}

}  // namespace
}  // namespace pakmeld::rebuild
