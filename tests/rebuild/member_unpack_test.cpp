// Members written into a directory by the engine: a member written here in
// segments inflates on every core with the key its field was made with, and every
// large one leaves the record that the next rebuild appends by.
#include "rebuild/member_unpack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rebuild/deflate_beside.h"
#include "rebuild/zip_handles.h"
#include "tests/rebuild/deflate_fixtures.h"
#include "tests/rebuild/segmented_archive.h"

namespace pakmeld::rebuild {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where its segments fail, or without the key, it inflates as any other.
TEST(DirectoryUnpackTest, AMemberWrittenInSegmentsInflatesOnEveryCoreWithItsKey) {
    const fs::path root = fs::temp_directory_path() / ("member-unpack-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "work");
    const fs::path archive = root / "duskmoor.999";
    const std::string content = testing::mailText(2500000, 12);
    DeflateBeside beside(root / "deflated", {.chunkSize = 65536, .threads = 4, .maxInFlight = 6});
    const std::size_t starts[] = {700000};
    const auto copy = testing::deflateWithStarts(beside, content, starts, "duskmoor.fti");
    ASSERT_TRUE(copy.has_value());
    const StreamKey key{1, 2, 3};
    struct Case {
        const char* name;
        std::vector<StreamSegment> segments;
        bool withKey;
        bool inSegments;
    };
    const Case cases[] = {
        {"its segments, with the key", copy->segments, true, true},
        {"without the key", copy->segments, false, false},
        {"a start the stream does not have", {{copy->segments[0].uncompressedOffset + 1,
                                               copy->segments[0].compressedOffset}}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::writeSegmentedArchive(archive, "duskmoor.fti", *copy, key, c.segments);
        ZipHandle zip = openArchiveForReading(archive);
        ASSERT_TRUE(zip);
        DirectoryUnpack target(zip.get(), archive, root / "work", {});
        const DirectoryUnpack::Written written =
            target.write(memberEntryAt(zip.get(), 0), "duskmoor.fti", true,
                         c.withKey ? std::optional<StreamKey>(key) : std::nullopt);
        EXPECT_TRUE(written.ok);
        EXPECT_FALSE(written.readFailed || written.writeFailed);
        EXPECT_TRUE(readFile(root / "work" / "duskmoor.fti") == content);
        EXPECT_EQ(target.statistics().segmentedInflates, c.inSegments ? 1u : 0u);
        // Either way the next rebuild knows where the stream may be appended to.
        EXPECT_NE(findStream(target.streams(), "duskmoor.fti", MemberStream::Kind::Scanned), nullptr);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace pakmeld::rebuild
