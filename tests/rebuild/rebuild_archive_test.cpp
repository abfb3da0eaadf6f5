/*
 * Runs `rebuildArchive` on a small directory tree and checks the result it returns as well as what
 * is left on disk. The fixture puts the archive and its temporaries in one temporary root and the
 * files to pack in a directory below it. A rebuild that fails before its rename must leave the
 * archive equal to `oldBytes` and nothing hidden beside it. A rebuild that succeeds must hold the
 * packed files alone. Faults are set for the nth operation of a kind, so a test can stop a rebuild
 * at a chosen step.
 */
#include "rebuild/rebuild_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/io_fault.h"
#include "tests/rebuild/test_lock.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::rebuild {
namespace {

using base::IoOp;
using testing::listArchive;
using testing::readArchiveMember;
using testing::readFile;
using testing::ScopedFault;
using testing::TempDir;
using testing::TestLock;
using testing::writeFile;
namespace fs = std::filesystem;

// The work directory holds three plain files that belong in the archive and three entries that do
// not: a dot file, a subdirectory and a symbolic link. The size of 3 expected by several tests
// follows from this, so a plain file added in `SetUp` changes them too. The link's target exists,
// so it is left out for being a link and not for dangling.
class RebuildArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(work);
        writeFile(work / "duskmoor.inf", "inf");
        writeFile(work / "DUSKMOOR.DAT", std::string(5000, 'd'));
        writeFile(work / "newfiles.bw", "files");
        writeFile(work / ".pakmeld-unfinished", "");
        fs::create_directory(work / "sub");
        writeFile(work / "sub" / "inner.txt", "inner");
        writeFile(root / "outside.txt", "outside");
        fs::create_symlink(root / "outside.txt", work / "link.txt");
        testing::writeArchive(archive, {{"stale.txt", "from the old archive"}});
        // Must come after `writeArchive`: later comparisons take these bytes as the untouched
        // archive.
        oldBytes = readFile(archive);
    }

    RebuildResult rebuild(const fs::path& dir, const HeldLock& held) {
        return rebuildArchive({.lock = held,
                               .archive = archive,
                               .temporaryPrefix = prefix,
                               .dir = dir,
                               .yield = [this] { ++yields; }});
    }
    RebuildResult rebuild(const fs::path& dir) { return rebuild(dir, lock); }

    // Names in the archive's directory that start with "." (temporaries).
    std::vector<std::string> hiddenBeside() {
        std::vector<std::string> names;
        // The iteration is not recursive, so the dot file inside the work directory is not seen.
        // `TestLock` creates no file either, so an empty result also shows that the rebuild made
        // no lock file here.
        for (const auto& entry : fs::directory_iterator(root.path())) {
            const std::string name = entry.path().filename().string();
            if (name.front() == '.') names.push_back(name);
        }
        return names;
    }

    // `root` must stay the first member: the initialisers below build their paths from it, and it
    // is destroyed last.
    TempDir root;
    fs::path work = root / "work2";
    fs::path archive = root / "duskmoor.999";
    // In the archive's own directory, so a rename onto the archive stays within one file system.
    fs::path prefix = root / ".duskmoor.999.pakmeld-tmp";
    TestLock lock{root / ".duskmoor.999.pakmeld-lock"};
    std::string oldBytes;
    int yields = 0;
};

TEST_F(RebuildArchiveTest, RebuildHoldsExactlyThePlainFilesDeflatedWithTheirDates) {
    const time_t stamp = 1000000000;  // even seconds survive the ZIP format's date
    const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (work / "duskmoor.inf").c_str(), times, 0), 0);

    const RebuildResult result = rebuild(work);

    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_TRUE(result.replaced);
    auto names = listArchive(archive);
    // Sorting makes the order in which members were added irrelevant. Capitals sort before small
    // letters, which puts `DUSKMOOR.DAT` first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"DUSKMOOR.DAT", "duskmoor.inf", "newfiles.bw"}));
    EXPECT_EQ(readArchiveMember(archive, "DUSKMOOR.DAT"), std::string(5000, 'd'));
    EXPECT_EQ(readArchiveMember(archive, "newfiles.bw"), "files");

    int error = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(z, nullptr);
    for (const auto& name : names) {
        zip_stat_t st;
        ASSERT_EQ(zip_stat(z, name.c_str(), 0, &st), 0);
        EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << name;
        // The other files keep the time they were written, which may be an odd second that the
        // format rounds, so one date is compared.
        if (name == "duskmoor.inf") {
            EXPECT_EQ(st.mtime, stamp);
        }
    }
    // Closes the handle without writing; the archive was only opened to be read.
    zip_discard(z);

    EXPECT_TRUE(hiddenBeside().empty());
    EXPECT_EQ(readFile(work / "duskmoor.inf"), "inf");  // packed files stay
    EXPECT_GE(yields, 1);
}

TEST_F(RebuildArchiveTest, FailedRebuildLeavesTheOldArchiveByteForByte) {
    // The defaults describe a rebuild with nothing in its way, and each row changes what makes it
    // fail. Rows without `refusal` or `beforeInstall` only need some reason that is not empty.
    struct Case {
        const char* name;
        std::optional<IoOp> fault = std::nullopt;
        int nth = 0;
        bool emptyDir = false;
        bool lockHeld = true;
        const char* refusal = nullptr;  // the start of the one reason a refusal before any write gives
        std::optional<std::string> beforeInstall = std::nullopt;
    };
    const Case cases[] = {
        {.name = "archive refused", .fault = IoOp::Archive, .nth = 1, .refusal = "archive refused"},
        {.name = "write refused", .fault = IoOp::Write, .nth = 1},
        {.name = "flush refused", .fault = IoOp::Sync, .nth = 1},
        {.name = "rename refused", .fault = IoOp::Rename, .nth = 1},
        {.name = "nothing to pack", .emptyDir = true, .refusal = "nothing to pack"},
        {.name = "lock not held", .lockHeld = false, .refusal = "lock "},
        {.name = "refused before the rename", .beforeInstall = "refused"},
    };
    fs::create_directory(root / "empty");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one iteration, so a row's fault is gone before the next row starts.
        std::optional<ScopedFault> fault;
        if (c.fault) fault.emplace(*c.fault, c.nth);
        // Names the same lock file as the fixture's lock but reports the row's own `held()`, which
        // is how the unheld case is made.
        const TestLock held(lock.lockFile(), c.lockHeld);
        int installOffered = 0;

        const RebuildResult result = rebuildArchive({.lock = held,
                                                     .archive = archive,
                                                     .temporaryPrefix = prefix,
                                                     .dir = c.emptyDir ? root / "empty" : work,
                                                     .beforeInstall = [&](const NewArchive& made) {
                                                         ++installOffered;
                                                         EXPECT_GE(made.fd, 0);
                                                         EXPECT_EQ(made.temporary.parent_path(), root.path());
                                                         // A string returned here stops the install and comes
                                                         // back unchanged as the result's reason.
                                                         return c.beforeInstall;
                                                     }});

        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.replaced);
        EXPECT_FALSE(result.reason.empty());
        if (c.refusal) {
            // `rfind` with position 0 can match only at the start, so this tests a prefix: "lock "
            // may be followed by any detail.
            EXPECT_EQ(result.reason.rfind(c.refusal, 0), 0u) << result.reason;
            EXPECT_EQ(installOffered, 0);
        }
        if (c.beforeInstall) {
            EXPECT_EQ(result.reason, *c.beforeInstall);
            EXPECT_EQ(installOffered, 1);
        }
        // All rows share one archive, so this also shows that the next row starts from the old
        // bytes.
        EXPECT_EQ(readFile(archive), oldBytes);
        EXPECT_TRUE(hiddenBeside().empty());
    }

    // The one failure after the rename: the new archive is in place, not yet known durable.
    ScopedFault dirFlush(IoOp::Sync, 2);
    // The first sync comes before the rename, as the "flush refused" row shows, and the second
    // after it. Here `ok` is false while `replaced` is true, so a caller can't conclude from a
    // failure alone that the old archive is still there.
    const RebuildResult late = rebuild(work);
    EXPECT_FALSE(late.ok);
    EXPECT_TRUE(late.replaced);
    EXPECT_EQ(listArchive(archive).size(), 3u);
}

// With no archive to begin with and nothing to pack, the rebuild must report failure, since no
// file exists afterwards that a success could refer to.
TEST_F(RebuildArchiveTest, EmptyDirectoryNeverLeavesAMissingArchiveSilently) {
    fs::remove(archive);
    fs::create_directory(root / "empty");
    const RebuildResult result = rebuild(root / "empty");
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(fs::exists(archive));
}

TEST_F(RebuildArchiveTest, RebuildIntoAReadOnlyDirectoryFailsCleanly) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    fs::permissions(root.path(), fs::perms::owner_write, fs::perm_options::remove);
    const RebuildResult result = rebuild(work);
    // Restored before the checks, so that the temporary directory can be emptied again whatever
    // they find.
    fs::permissions(root.path(), fs::perms::owner_write, fs::perm_options::add);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(readFile(archive), oldBytes);
    EXPECT_TRUE(hiddenBeside().empty());
}

TEST_F(RebuildArchiveTest, TemporariesLeftByACrashAreRemoved) {
    // Both leftovers begin with `prefix`, and the second adds a further suffix to the first one's
    // name. They are joined as strings because `/` would make a path below the prefix.
    writeFile(prefix.string() + "-k3j9x0qa", "half an archive");
    writeFile(prefix.string() + "-k3j9x0qa.Ab12Cd", "libzip's own leftover");

    const RebuildResult result = rebuild(work);

    ASSERT_TRUE(result.ok) << result.reason;
    EXPECT_TRUE(hiddenBeside().empty());
    EXPECT_EQ(listArchive(archive).size(), 3u);
}

TEST_F(RebuildArchiveTest, TheRebuiltArchiveKeepsTheOldOnesModeAndOwner) {
    // Two modes, 0600 and 0640, so that no single fixed mode passes both. The trace prints them in
    // decimal, as 384 and 416.
    for (const fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write,
                                 fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read}) {
        SCOPED_TRACE(static_cast<int>(mode));
        fs::permissions(archive, mode);
        ASSERT_TRUE(rebuild(work).ok);
        EXPECT_EQ(fs::status(archive).permissions(), mode);
    }
    if (::geteuid() != 0) return;  // only root may give a file away
    ASSERT_EQ(::chown(archive.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(rebuild(work).ok);
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
}

}  // namespace
}  // namespace pakmeld::rebuild
