// The user's key: made once, private, and refused when anyone else could know it.
#include "ops/stream_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "tests/support/packet_builder.h"

namespace pakmeld::ops {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

TEST(StreamKeyTest, MadeOnceAsAPrivateFileAndReadBackTheSame) {
    TempDir root;
    const fs::path dir = root / "data" / "pakmeld";
    const auto made = loadStreamKey(dir);
    ASSERT_TRUE(made.has_value());
    struct stat st {};
    ASSERT_EQ(::stat((dir / kStreamKeyFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(kStreamKeySize));
    EXPECT_EQ(loadStreamKey(dir), made);
    TempDir other;
    const auto another = loadStreamKey(other / "pakmeld");
    ASSERT_TRUE(another.has_value());
    EXPECT_NE(*another, *made) << "two users with one key";
    // No temporary of its making is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(StreamKeyTest, AKeyOthersCouldKnowIsNone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> make;
    };
    const Case cases[] = {
        {"readable by others",
         [](const fs::path& f) {
             writeFile(f, std::string(kStreamKeySize, 'k'));
             fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
         }},
        {"too short",
         [](const fs::path& f) {
             writeFile(f, std::string(kStreamKeySize - 1, 'k'));
             fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"a link to another file",
         [](const fs::path& f) {
             writeFile(f.string() + ".real", std::string(kStreamKeySize, 'k'));
             fs::permissions(f.string() + ".real", fs::perms::owner_read | fs::perms::owner_write);
             fs::create_symlink(f.string() + ".real", f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path file = root / kStreamKeyFile;
        c.make(file);
        const std::string before = fs::is_symlink(file) ? "" : readFile(file);
        EXPECT_FALSE(loadStreamKey(root.path()).has_value());
        if (!before.empty()) { EXPECT_EQ(readFile(file), before) << "the file was replaced"; }
    }
    EXPECT_FALSE(loadStreamKey({}).has_value());
}

}  // namespace
}  // namespace pakmeld::ops
