#include "rebuild/zip_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/packet_builder.h"

namespace pakmeld::rebuild {
namespace {

using testing::readArchiveMember;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

struct Member {
    std::string name;
    std::string content;
    bool stored = false;
};

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng() % 7 == 0 ? 'a' : rng());
    return out;
}

// Adds the members to `z` and closes it; true when zip_close wrote it.
bool writeMembers(zip_t* z, const std::vector<Member>& members) {
    for (const Member& m : members) {
        zip_source_t* source = zip_source_buffer(z, m.content.data(), m.content.size(), 0);
        if (source == nullptr) return false;
        const zip_int64_t index = zip_file_add(z, m.name.c_str(), source, 0);
        if (index < 0) {
            zip_source_free(source);
            return false;
        }
        const auto at = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(z, at, m.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 6) != 0 ||
            zip_file_set_mtime(z, at, 1700000000, 0) != 0) {
            return false;
        }
    }
    if (zip_close(z) != 0) {
        zip_discard(z);
        return false;
    }
    return true;
}

// libzip writes, through our file, the very bytes it writes through its own: large
// members whose local headers are completed after more than one write's worth of
// data, small ones completed within the bytes not yet written, stored and empty
// ones. The file is written in place: nothing else is left beside it.
TEST(ZipOutput, HoldsTheBytesLibzipWritesThroughItsOwnFile) {
    TempDir dir;
    const std::vector<Member> members = {
        {"small.txt", "a small member"},
        {"empty.txt", ""},
        {"large.dat", noise(3 * 1024 * 1024 + 17, 1)},
        {"stored.bin", noise(1024 * 1024, 2), true},
        {"after.txt", std::string(70000, 'x')},
        {"last.dat", noise(2 * 1024 * 1024, 3)},
    };
    int error = 0;
    zip_t* own = zip_open((dir / "libzip.zip").c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    ASSERT_NE(own, nullptr) << error;
    ASSERT_TRUE(writeMembers(own, members));

    writeFile(dir / "ours.zip", "left over from before");
    ZipHandle ours = createArchiveInto(dir / "ours.zip", &error);
    ASSERT_NE(ours, nullptr) << error;
    ASSERT_TRUE(writeMembers(ours.release(), members));

    EXPECT_EQ(readFile(dir / "ours.zip"), readFile(dir / "libzip.zip"));
    for (const Member& m : members) EXPECT_EQ(readArchiveMember(dir / "ours.zip", m.name), m.content) << m.name;
    const std::string quoted = "'" + (dir / "ours.zip").string() + "'";
    EXPECT_EQ(std::system(("unzip -tqq " + quoted).c_str()), 0);
    EXPECT_EQ(std::system(("python3 -c \"import zipfile,sys; assert zipfile.ZipFile(sys.argv[1]).testzip() is None\" " +
                           quoted).c_str()),
              0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"libzip.zip", "ours.zip"}));
}

TEST(ZipOutput, AFileThatCantBeWrittenFailsTheOpenOrTheClose) {
    TempDir dir;
    int error = 0;
    EXPECT_EQ(createArchiveInto(dir / "missing.zip", &error), nullptr);
    EXPECT_EQ(error, ZIP_ER_OPEN);
    EXPECT_FALSE(fs::exists(dir / "missing.zip"));

    fs::create_symlink(dir / "target.zip", dir / "link.zip");
    writeFile(dir / "target.zip", "");
    EXPECT_EQ(createArchiveInto(dir / "link.zip", &error), nullptr);  // a link is never written through

    // /dev/full takes no byte: the close fails.
    if (::access("/dev/full", W_OK) == 0) {
        ZipHandle full = createArchiveInto("/dev/full", &error);
        ASSERT_NE(full, nullptr) << error;
        EXPECT_FALSE(writeMembers(full.release(), {{"member.txt", noise(100000, 4)}}));
    }
}

// An archive closed without members is removed, as libzip removes its own.
TEST(ZipOutput, AnArchiveClosedWithoutMembersIsRemoved) {
    TempDir dir;
    writeFile(dir / "empty.zip", "");
    ZipHandle z = createArchiveInto(dir / "empty.zip");
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(zip_close(z.get()), 0);
    (void)z.release();
    EXPECT_FALSE(fs::exists(dir / "empty.zip"));
}

}  // namespace
}  // namespace pakmeld::rebuild
