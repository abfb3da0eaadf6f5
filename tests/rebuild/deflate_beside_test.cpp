#include "rebuild/deflate_beside.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/rebuild/deflate_fixtures.h"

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

}  // namespace
}  // namespace pakmeld::rebuild
