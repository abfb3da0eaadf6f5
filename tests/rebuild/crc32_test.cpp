#include "rebuild/crc32.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::rebuild {
namespace {

using pakmeld::testing::TempDir;
using pakmeld::testing::writeFile;

// A file's CRC over any range agrees with the CRC of its bytes in memory, whether
// the range is read in one pass or in slices side by side; a range that runs past
// the end has none.
TEST(CrcOfFileRange, AgreesWithTheBytesInEveryRangeAndFailsPastTheEnd) {
    TempDir dir;
    std::string bytes(kSlicedCrcFrom + 12345, '\0');
    std::mt19937 rng(7);
    for (char& c : bytes) c = static_cast<char>(rng());
    const auto path = dir / "data";
    writeFile(path, bytes);
    const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    auto inMemory = [&](std::uint64_t offset, std::uint64_t length) {
        return crcOf(0, reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset, length);
    };
    struct Range {
        const char* name;
        std::uint64_t offset, length;
    };
    const std::uint64_t size = bytes.size();
    const Range ranges[] = {
        {"the whole file, in slices", 0, size},
        {"from an odd offset to short of the end, in slices", 7, size - 10},
        {"just long enough for slices", 3, kSlicedCrcFrom},
        {"one byte short of slices", 3, kSlicedCrcFrom - 1},
        {"a small range", 1000, 4096},
        {"nothing", 5, 0},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(r.name);
        const auto crc = crcOfFileRange(fd.get(), r.offset, r.length);
        ASSERT_TRUE(crc.has_value());
        EXPECT_EQ(*crc, inMemory(r.offset, r.length));
    }
    EXPECT_FALSE(crcOfFileRange(fd.get(), 1, size).has_value()) << "in slices";
    EXPECT_FALSE(crcOfFileRange(fd.get(), size - 10, 11).has_value()) << "in one pass";
}

}  // namespace
}  // namespace pakmeld::rebuild
