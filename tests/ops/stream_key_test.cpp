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

// The test creates neither data nor pakmeld, so the load has to make the missing directories as
// well as the key file.
TEST(StreamKeyTest, MadeOnceAsAPrivateFileAndReadBackTheSame) {
    TempDir root;
    const fs::path dir = root / "data" / "pakmeld";
    const auto made = loadStreamKey(dir);
    ASSERT_TRUE(made.has_value());
    struct stat st {};
    ASSERT_EQ(::stat((dir / kStreamKeyFile).c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits too, so exactly 0600 passes.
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

TEST(StreamKeyTest, AKeyOthersCouldKnowOrThatCouldHangTheRunIsNoneAndSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> make;
        KeyProblem problem;
    };
    // Size and mode are set apart from each other, so a case can spoil one thing and leave the
    // rest acceptable; the refusal then has a single possible cause.
    const auto privateKey = [](const fs::path& f, std::size_t size) {
        writeFile(f, std::string(size, 'k'));
        fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
    };
    const Case cases[] = {
        {"readable by others",
         [](const fs::path& f) {
             // The size is right and the mode becomes 0604, so the read bit for others is the only
             // reason left to refuse it.
             writeFile(f, std::string(kStreamKeySize, 'k'));
             fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
         },
         KeyProblem::OpenToOthers},
        {"too short", [&](const fs::path& f) { privateKey(f, kStreamKeySize - 1); }, KeyProblem::WrongSize},
        {"empty", [&](const fs::path& f) { privateKey(f, 0); }, KeyProblem::WrongSize},
        {"a link to another file",
         [&](const fs::path& f) {
             // The target is a complete private key, so the refusal must come from the link itself
             // and not from what it leads to.
             privateKey(f.string() + ".real", kStreamKeySize);
             fs::create_symlink(f.string() + ".real", f);
         },
         KeyProblem::Link},
        // Read, it would wait for a writer that never comes.
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, KeyProblem::NotAFile},
        {"a directory", [](const fs::path& f) { fs::create_directory(f); }, KeyProblem::NotAFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path file = root / kStreamKeyFile;
        c.make(file);
        // symlink_status does not follow links, so a link, a FIFO or a directory gives "" here
        // without being opened; reading the FIFO would block the test itself. An empty key file
        // gives "" as well, and the comparison below is then skipped.
        const std::string before = fs::is_regular_file(fs::symlink_status(file)) ? readFile(file) : "";
        const LoadedKey loaded = loadStreamKeyChecked(root.path());
        EXPECT_FALSE(loaded.key.has_value());
        EXPECT_EQ(loaded.problem, c.problem);
        // The path is reported on a refusal too.
        EXPECT_EQ(loaded.file, file);
        if (!before.empty()) EXPECT_EQ(readFile(file), before) << "the file was replaced";
    }
    // Another user's key, where the tests may give one away (as root).
    TempDir root;
    const fs::path file = root / kStreamKeyFile;
    privateKey(file, kStreamKeySize);
    // The key is good apart from its owner. An unprivileged run can't give the file away, chown
    // fails, and the check is skipped.
    if (::chown(file.c_str(), 4242, 4242) == 0) EXPECT_EQ(loadStreamKeyChecked(root.path()).problem, KeyProblem::NotOwned);
    EXPECT_FALSE(loadStreamKey({}).has_value());
}

}  // namespace
}  // namespace pakmeld::ops
