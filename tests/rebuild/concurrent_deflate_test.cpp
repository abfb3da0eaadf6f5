#include "rebuild/concurrent_deflate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "tests/rebuild/deflate_fixtures.h"

namespace pakmeld::rebuild {
namespace {

namespace fs = std::filesystem;
using testing::inflateAll;
using testing::mailText;

class ConcurrentDeflateTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("concurrent-deflate-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
};

// The deflate of the bytes written gives the copy of the file named when it was
// made, whose data inflate to those bytes, also after the deflate was moved.
TEST_F(ConcurrentDeflateTest, GivesTheCopyOfTheNamedFileFromTheBytesWritten) {
    struct Case {
        const char* name;
        std::string input;
        std::uint64_t segmentEvery;
        bool moved;
    };
    const Case cases[] = {
        {.name = "a few bytes", .input = "short text", .segmentEvery = 0, .moved = false},
        {.name = "in segments", .input = mailText(3 * 1024 * 1024 + 7, 5), .segmentEvery = 1024 * 1024, .moved = false},
        {.name = "moved before the bytes", .input = mailText(700 * 1024, 6), .segmentEvery = 0, .moved = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = dir_ / "deflated";
        auto made = ConcurrentDeflate::ofWrites("X.DAT", data);
        made.segmentEvery(c.segmentEvery);
        std::optional<ConcurrentDeflate> moved;
        ConcurrentDeflate& deflate = c.moved ? moved.emplace(std::move(made)) : made;
        ASSERT_TRUE(deflate.write({reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size()}));
        const auto copy = deflate.finish();
        ASSERT_TRUE(copy.has_value());
        EXPECT_EQ(copy->name, "X.DAT");
        EXPECT_EQ(copy->path, data);
        EXPECT_EQ(copy->summary.uncompressedSize, c.input.size());
        EXPECT_EQ(c.segmentEvery != 0, !copy->segments.empty());
        EXPECT_EQ(inflateAll(contents(data)), c.input);
    }
}

// The continuation before an append reads the appended file itself: it takes no
// bytes, and where the file has no record of its member's stream it makes nothing.
TEST_F(ConcurrentDeflateTest, AnAppendWithoutARecordTakesNoBytesAndMakesNothing) {
    std::ofstream(dir_ / "X.DAT", std::ios::binary) << "the packed texts";
    std::ofstream(dir_ / "appended", std::ios::binary) << mailText(200 * 1024, 7);
    auto deflate = ConcurrentDeflate::ofAppend(dir_, "X.DAT", dir_ / "appended", dir_ / "continued", {});
    const std::string bytes = "more";
    EXPECT_FALSE(deflate.write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    EXPECT_FALSE(deflate.finish().has_value());
}

}  // namespace
}  // namespace pakmeld::rebuild
