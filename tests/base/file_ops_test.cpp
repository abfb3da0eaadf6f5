/*
 * Checks wildcard matching, listing, deleting, renaming, syncing and moving against real files in
 * temporary directories. The fixture rebuilds the same small tree for each of its tests, so a test
 * may delete or rename freely. Failure paths are reached by injecting a fault for one kind of
 * operation, and the final test uses the same hook only to record the order of operations during a
 * move between file systems.
 */
#include "base/file_ops.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <vector>


#include "base/io_fault.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::base {
namespace {

using testing::readFile;
using testing::ScopedFault;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

TEST(WildcardMatch, StarRunsAndCaseAreFree) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // Two rows follow the DOS habit rather than plain globbing: "*.*" matches "newfiles" and
    // "duskmoor.*" matches "duskmoor", though neither name has a dot. The dot still counts
    // elsewhere, so "*.xti" rejects "xti" and "duskmoor.*" rejects "duskmoorx.1".
    const Case cases[] = {
        {"*.xti", "DUSKMOOR.XTI", true},
        {"*.xti", "duskmoor.xtix", false},
        {"*.xti", "xti", false},
        {"*.*", "newfiles.bw", true},
        {"*.*", "newfiles", true},
        {"duskmoor.*", "DUSKMOOR.999", true},
        {"duskmoor.*", "duskmoor", true},
        {"duskmoor.*", "duskmoorx.1", false},
        {"DUSKMOOR.INF", "duskmoor.inf", true},
        {"a*b*c", "aXXbYbc", true},
        {"a*b*c", "aXbY", false},
        {"*", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.matches);
    }
}

// A directory with a bit of everything: mixed case, hidden, a subdirectory and a
// symbolic link pointing out of it.
class FileOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir);
        writeFile(dir / "a.txt", "a");
        writeFile(dir / "B.TXT", "b");
        writeFile(dir / "c.dat", "c");
        writeFile(dir / ".hidden.txt", "h");
        // The directory's name fits "*.txt" on purpose, so a listing or deletion that checked
        // names but not file types would be caught.
        fs::create_directory(dir / "sub.txt");
        writeFile(dir / "sub.txt" / "inner.txt", "i");
        writeFile(outside / "victim.txt", "victim");
        fs::create_symlink(outside / "victim.txt", dir / "link.txt");
    }

    // Declaration order matters: root must be constructed before the two paths that are built from
    // it.
    TempDir root;
    fs::path dir = root / "area";
    fs::path outside = root.path();
};

TEST_F(FileOpsTest, ListsPlainFilesOnlyAndFindsWithoutCase) {
    // The expected order is by byte value, not alphabetical without case: '.' sorts before 'B',
    // and 'B' before 'a'.
    EXPECT_EQ(listFiles(dir, "*.TXT"), (std::vector<std::string>{"B.TXT", "a.txt"}));
    EXPECT_EQ(listFiles(dir, "*.txt", HiddenFiles::Include),
              (std::vector<std::string>{".hidden.txt", "B.TXT", "a.txt"}));
    // A missing directory gives no value, which a caller can tell apart from an empty list.
    EXPECT_EQ(listFiles(root / "missing", "*.*"), std::nullopt);

    // The result is the name as spelled on disk, not as asked for.
    EXPECT_EQ(findMember(dir, "b.txt"), "B.TXT");
    EXPECT_EQ(findMember(dir, "A.TXT"), "a.txt");
    EXPECT_EQ(findMember(dir, "LINK.TXT"), std::nullopt);
    EXPECT_EQ(findMember(dir, "sub.txt"), std::nullopt);

    EXPECT_TRUE(holdsAnyFile(dir, "*.DAT"));
    EXPECT_FALSE(holdsAnyFile(dir, "*.inf"));
    EXPECT_FALSE(holdsAnyFile(root / "missing"));
    fs::create_directory(root / "only-subdir");
    fs::create_directory(root / "only-subdir" / "x");
    EXPECT_FALSE(holdsAnyFile(root / "only-subdir"));

    EXPECT_EQ(fileSize(dir / "a.txt"), 1u);
    // The link is not followed; otherwise this would be 6, the length of "victim".
    EXPECT_EQ(fileSize(dir / "link.txt"), std::nullopt);
}

TEST_F(FileOpsTest, DeleteByPatternTakesLinksNotTheirTargets) {
    EXPECT_TRUE(deleteFiles(dir, "*.Txt"));
    EXPECT_FALSE(fs::exists(dir / "a.txt"));
    EXPECT_FALSE(fs::exists(dir / "B.TXT"));
    // is_symlink examines the link itself, whereas exists would follow it and also report false if
    // the target had been deleted instead.
    EXPECT_FALSE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(readFile(outside / "victim.txt"), "victim");
    EXPECT_TRUE(fs::exists(dir / ".hidden.txt"));
    EXPECT_TRUE(fs::exists(dir / "c.dat"));
    EXPECT_TRUE(fs::exists(dir / "sub.txt" / "inner.txt"));

    EXPECT_TRUE(deleteFiles(dir, "*.*", HiddenFiles::Include));
    EXPECT_FALSE(fs::exists(dir / ".hidden.txt"));
    // Nothing to delete counts as success, unlike removeFile, which fails on a file already gone.
    EXPECT_TRUE(deleteFiles(root / "missing", "*.*"));
}

TEST_F(FileOpsTest, RefusedOperationsLeaveTheDiskAsItWas) {
    {
        // Each fault lives in its own block, so it ends before the next one starts and before the
        // checks below.
        ScopedFault remove(IoOp::Remove);
        EXPECT_FALSE(removeFile(dir / "a.txt"));
        EXPECT_FALSE(deleteFiles(dir, "*.*"));
    }
    {
        ScopedFault rename(IoOp::Rename);
        EXPECT_FALSE(renameFile(dir / "a.txt", dir / "z.txt"));
    }
    {
        ScopedFault sync(IoOp::Sync);
        EXPECT_FALSE(syncFile(dir / "a.txt"));
        EXPECT_FALSE(syncDirectory(dir));
    }
    {
        ScopedFault mkdir(IoOp::MakeDir);
        EXPECT_FALSE(makeDirectory(root / "new"));
    }
    EXPECT_EQ(readFile(dir / "a.txt"), "a");
    EXPECT_EQ(listFiles(dir, "*.*", HiddenFiles::Include),
              (std::vector<std::string>{".hidden.txt", "B.TXT", "a.txt", "c.dat"}));
    EXPECT_FALSE(fs::exists(root / "new"));

    // And without the fault they do their work.
    EXPECT_TRUE(makeDirectory(root / "new"));
    // Repeating the call succeeds because the directory is already there; a plain file at the path
    // makes it fail.
    EXPECT_TRUE(makeDirectory(root / "new"));
    EXPECT_FALSE(makeDirectory(dir / "a.txt"));
    EXPECT_TRUE(renameFile(dir / "a.txt", dir / "z.txt"));
    EXPECT_TRUE(syncFile(dir / "z.txt"));
    EXPECT_TRUE(syncDirectory(dir));
    EXPECT_TRUE(removeFile(dir / "z.txt"));
    EXPECT_FALSE(removeFile(dir / "z.txt"));
}

}  // namespace
// Records the kind of every file operation asked about; fails none.
class OpLog : public FaultInjector {
public:
    // Keeps the injector that was installed before, so the destructor can put it back.
    OpLog() : previous_(setFaultInjector(this)) {}
    ~OpLog() override { setFaultInjector(previous_); }
    bool shouldFail(IoOp op) override {
        ops.push_back(op);
        return false;
    }
    std::vector<IoOp> ops;

private:
    FaultInjector* previous_;
};

// A move to another file system copies: the original may go only once the copy and
// its name in the directory are both on the disk, or a power cut just after the
// unlink loses the file.
TEST(MoveAcrossFileSystems, TheOriginalGoesOnlyOnceTheCopyAndItsNameAreFlushed) {
    TempDir target;
    const fs::path other = "/dev/shm";
    struct stat a {}, b {};
    // Differing device numbers show that the two paths are on separate file systems, without which
    // a rename could do the move and no copy would be made.
    if (::stat(other.c_str(), &a) != 0 || ::stat(target.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system at " << other;
    }
    const fs::path from = other / ("pakmeld-move-" + std::to_string(::getpid()));
    writeFile(from, "the only copy of the mail");
    // Installed after the source is written, so the log holds nothing from the setup.
    OpLog log;
    const bool moved = moveFileNoReplace(from, target / "kept");
    // Noted before the cleanup, which would otherwise hide a leftover original. The cleanup in
    // turn precedes the assertions, since a failing ASSERT returns at once and would leave the
    // file behind.
    const bool originalLeft = fs::exists(from);
    fs::remove(from);
    ASSERT_TRUE(moved);
    EXPECT_FALSE(originalLeft);
    EXPECT_EQ(readFile(target / "kept"), "the only copy of the mail");
    // The copy's data, then its directory: the last two operations before the unlink.
    ASSERT_GE(log.ops.size(), 2u);
    // The size check above keeps this subtraction from wrapping below zero.
    EXPECT_EQ(log.ops[log.ops.size() - 2], IoOp::Sync);
    EXPECT_EQ(log.ops.back(), IoOp::Sync) << "the copy's name was never flushed";
}

}  // namespace pakmeld::base
