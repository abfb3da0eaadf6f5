/*
 * Checks that ReleaseBehindRead gives back the disk room of a file's front once it was read,
 * without changing the file's size or the bytes behind the mark. The first test moves the mark
 * forward, back and forward again over a 4 MiB file, then reads it whole and compares. Room is
 * measured only where the file system can punch holes. The second test gives it a path that does
 * not exist.
 */
#include "base/read_release.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/file_room.h"


namespace pakmeld::base {
namespace {

namespace fs = std::filesystem;

// A directory of the test's own under the build tree's temporary directory.
class TempDir {
public:
    TempDir() {
        std::string name = (fs::temp_directory_path() / "pakmeld-release-XXXXXX").string();
        path_ = ::mkdtemp(name.data()) != nullptr ? fs::path(name) : fs::path();
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What was read goes, piece by piece, and only that: the rest keeps its bytes and
// the file its size.
TEST(ReleaseBehindRead, GivesBackTheRoomOfWhatWasReadAndKeepsTheRest) {
    TempDir dir;
    const fs::path file = dir / "scratch";
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    std::string bytes(4 * kMiB, '\0');
    // Letters only, so a zero byte found later can only come from released room.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    // The unnamed stream closes at the end of this statement, so the bytes are written out before
    // the room is measured.
    std::ofstream(file, std::ios::binary) << bytes;
    const std::uint64_t before = testing::allocatedBytes(file);
    const bool holes = testing::punchesHoles(file.parent_path());

    ReleaseBehindRead release(file);
    release.upTo(kMiB);
    release.upTo(kMiB / 2);  // behind what went already: nothing
    release.upTo(2 * kMiB + 100);

    const std::string after = readAll(file);
    ASSERT_EQ(after.size(), bytes.size());
    EXPECT_TRUE(after.compare(2 * kMiB + 100, std::string::npos, bytes, 2 * kMiB + 100) == 0) << "unread bytes changed";
    if (!holes) GTEST_SKIP() << "this file system keeps the room of punched bytes";
    // The 100 bytes past 2 MiB share a block with unread ones: zeroed, but no room gained.
    EXPECT_LE(testing::allocatedBytes(file), before - 2 * kMiB);
    EXPECT_EQ(after.find_first_not_of('\0'), 2 * kMiB + 100);
}

TEST(ReleaseBehindRead, AFileThatCannotBeOpenedIsLeftAlone) {
    TempDir dir;
    ReleaseBehindRead release(dir / "missing");
    release.upTo(4096);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace pakmeld::base
