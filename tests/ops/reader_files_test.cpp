/*
 * Writes a packet header to an output file and checks which of the files named in its readerfiles
 * entries get copied from a source directory to a target one. Tests fill in the entries, lay out
 * both directories in a temporary tree, call writeHeader, then compare the target and the written
 * header with what they expect. The result carries two separate flags: written for the header, and
 * copied, which turns false when a copy fails but stays true when an entry is merely passed over.
 * Faults are injected by kind of file operation and by count, so the order of opens and writes
 * inside writeHeader matters to the last test.
 */
#include "ops/reader_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/io_fault.h"
#include "tests/support/packet_builder.h"
#include "tests/support/tree_snapshot.h"

namespace pakmeld::ops {
namespace {

namespace fs = std::filesystem;
using base::IoOp;
using packet::InfHeader;
using testing::bytesOf;
using testing::readFile;
using testing::ScopedFault;
using testing::TempDir;
using testing::treeSnapshot;
using testing::writeFile;

std::string bytesString(const InfHeader& h) { return bytesOf(h.bytes()); }

// A source work area and a target one, with the header written beside them.
struct HeaderDirs {
    // Must stay the first member: source and target are initialised from it, and members are
    // initialised in order of declaration.
    TempDir root;
    fs::path source = root / "work1";
    fs::path target = root / "work2";
    HeaderDirs() {
        fs::create_directory(source);
        fs::create_directory(target);
    }
};

// The header goes to out.inf in the root, outside both work directories, so it never shows up in a
// snapshot of the target. EXPECT is used because ASSERT cannot return from a function that yields
// a value.
InfHeaderResult writeHeader(const HeaderDirs& dirs, const InfHeader& h,
                            const std::vector<std::string>& protectedNames = {}) {
    packet::OutputFile out;
    // This is the first open of the call, which the fault test counts on when it aims at the
    // second.
    EXPECT_TRUE(out.open(dirs.root / "out.inf"));
    const InfHeaderResult result = writeInfHeaderWithReaderFiles(out, h, dirs.source, dirs.target, protectedNames);
    EXPECT_TRUE(out.close());
    return result;
}

TEST(ReaderFiles, CopiesTheReaderFilesItNames) {
    using Files = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::string entry;  // the 13 bytes of readerfiles[0] (shorter: zero-filled)
        Files source;       // work1 before
        Files target;       // work2 before
        // A copy takes the name as spelled in the source directory, not in the entry: entry
        // BULLETIN with a source file bulletin gives bulletin. Some cases hold two names that
        // differ only by case, so they need a file system that tells them apart.
        Files expected;     // work2 after
        std::vector<std::string> protectedNames = {};
    };
    // A zero byte written inside a literal would end the string when it is converted from const
    // char*, so it is joined on as a string of length one.
    const std::string nul(1, '\0');
    // The literal for the control character is split because a hex escape takes in every hex digit
    // that follows, and b is one.
    const Case cases[] = {
        {.name = "an existing file is copied",
         .entry = "BULLETIN",
         .source = {{"BULLETIN", "news"}},
         .target = {},
         .expected = {{"BULLETIN", "news"}}},
        {.name = "an older copy is replaced",
         .entry = "BULLETIN",
         .source = {{"BULLETIN", "news"}},
         .target = {{"BULLETIN", "old"}, {"other", "x"}},
         .expected = {{"BULLETIN", "news"}, {"other", "x"}}},
        {.name = "the source is found without regard to case",
         .entry = "BULLETIN",
         .source = {{"bulletin", "news"}},
         .target = {},
         .expected = {{"bulletin", "news"}}},
        {.name = "a copy whose name differs only by case is replaced",
         .entry = "bulletin",
         .source = {{"Bulletin", "news"}},
         .target = {{"BULLETIN", "old"}, {"bulletin", "older"}},
         .expected = {{"Bulletin", "news"}}},
        {.name = "an exact match wins over one that differs by case",
         .entry = "BULLETIN",
         .source = {{"bulletin", "lower"}, {"BULLETIN", "exact"}},
         .target = {},
         .expected = {{"BULLETIN", "exact"}}},
        {.name = "a missing file copies nothing",
         .entry = "BULLETIN",
         .source = {{"OTHER", "x"}},
         .target = {{"keep", "k"}},
         .expected = {{"keep", "k"}}},
        {.name = "an entry whose first byte is zero is empty",
         .entry = nul + "ULLETIN",
         .source = {{"ULLETIN", "x"}, {"BULLETIN", "y"}},
         .target = {},
         .expected = {}},
        {.name = "an entry with no zero byte names nothing",
         .entry = "ABCDEFGHIJKLM",
         .source = {{"ABCDEFGHIJKLM", "x"}},
         .target = {},
         .expected = {}},
        {.name = "twelve bytes and a zero are a name",
         .entry = "ABCDEFGHIJKL",
         .source = {{"ABCDEFGHIJKL", "x"}},
         .target = {},
         .expected = {{"ABCDEFGHIJKL", "x"}}},
        {.name = "a backslash is no bare name",
         .entry = "a\\b",
         .source = {{"a\\b", "x"}},
         .target = {},
         .expected = {}},
        {.name = "a colon is no bare name",
         .entry = "c:x",
         .source = {{"c:x", "x"}},
         .target = {},
         .expected = {}},
        {.name = "a control character is no bare name",
         .entry = "a\x01" "b",
         .source = {{"a\x01" "b", "x"}},
         .target = {},
         .expected = {}},
        {.name = "a tab is no bare name",
         .entry = "a\tb",
         .source = {{"a\tb", "x"}},
         .target = {},
         .expected = {}},
        {.name = "a protected member is not replaced",
         .entry = "DUSKMOOR.INF",
         .source = {{"DUSKMOOR.INF", "evil"}},
         .target = {{"duskmoor.inf", "good"}},
         .expected = {{"duskmoor.inf", "good"}},
         .protectedNames = {"duskmoor.inf", "duskmoor.mix"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderDirs dirs;
        for (const auto& [name, content] : c.source) writeFile(dirs.source / name, content);
        for (const auto& [name, content] : c.target) writeFile(dirs.target / name, content);
        InfHeader h;
        // At most 13 bytes are copied. ABCDEFGHIJKLM fills the field and leaves no zero, so it
        // names nothing, while ABCDEFGHIJKL leaves the thirteenth byte zero and counts as a name.
        std::copy_n(c.entry.begin(), std::min(c.entry.size(), h.readerfiles[0].size()), h.readerfiles[0].begin());
        const InfHeaderResult result = writeHeader(dirs, h, c.protectedNames);
        EXPECT_TRUE(result.written);
        // Holds for the missing, malformed and protected entries too: passing over an entry is not
        // a failed copy.
        EXPECT_TRUE(result.copied);
        // The whole directory is compared, so a stray temporary file or a leftover under another
        // spelling fails the case as well.
        EXPECT_EQ(treeSnapshot(dirs.target), c.expected);
        // The header is written byte for byte as given, even where its entry is refused.
        EXPECT_EQ(readFile(dirs.root / "out.inf"), bytesString(h));
    }
}

TEST(ReaderFiles, NamesThatLeaveTheDirectoryCopyNothing) {
    for (const std::string name : {"../x", "/etc/passwd", "..", ".", "sub/x"}) {
        SCOPED_TRACE(name);
        HeaderDirs dirs;
        // Real files stand where ../x and sub/x lead from the source, so an empty target shows
        // that the name was refused, not that nothing was found.
        writeFile(dirs.root / "x", "outside");
        fs::create_directory(dirs.source / "sub");
        writeFile(dirs.source / "sub" / "x", "nested");
        InfHeader h;
        // There is no length limit here: a longer name added to the list must still fit the 13
        // bytes with its closing zero. The longest now, /etc/passwd, takes 11.
        std::copy(name.begin(), name.end(), h.readerfiles[0].begin());
        const InfHeaderResult result = writeHeader(dirs, h);
        EXPECT_TRUE(result.copied);
        EXPECT_TRUE(fs::is_empty(dirs.target));
        EXPECT_EQ(readFile(dirs.root / "x"), "outside");
    }
}

TEST(ReaderFiles, NeverReadsOrWritesThroughASymbolicLink) {
    HeaderDirs dirs;
    fs::create_directory(dirs.root / "outside");
    writeFile(dirs.root / "outside" / "secret", "secret");
    writeFile(dirs.root / "outside" / "victim", "victim");
    // A source that is a link pointing outside is passed over like a missing file ...
    fs::create_symlink(dirs.root / "outside" / "secret", dirs.source / "LINK");
    // ... and a link in the target is replaced by the copy, not written through.
    writeFile(dirs.source / "BULLETIN", "news");
    fs::create_symlink(dirs.root / "outside" / "victim", dirs.target / "BULLETIN");

    InfHeader h;
    // The link comes first, so the test also shows that passing it over does not stop the next
    // entry.
    h.readerfiles[0] = testing::textField<13>("LINK");
    h.readerfiles[1] = testing::textField<13>("BULLETIN");
    const InfHeaderResult result = writeHeader(dirs, h);
    EXPECT_TRUE(result.copied);
    EXPECT_EQ(treeSnapshot(dirs.target), (std::map<std::string, std::string>{{"BULLETIN", "news"}}));
    EXPECT_FALSE(fs::is_symlink(dirs.target / "BULLETIN"));
    // Had the copy been written through the link, this file would now hold the news text.
    EXPECT_EQ(readFile(dirs.root / "outside" / "victim"), "victim");
    EXPECT_EQ(readFile(dirs.root / "outside" / "secret"), "secret");
}

TEST(ReaderFiles, CopiesEveryEntryAndKeepsThePermissions) {
    HeaderDirs dirs;
    const char* names[] = {"ONE", "TWO", "THREE", "FOUR", "FIVE"};
    InfHeader h;
    for (int i = 0; i < 5; ++i) {
        // Each file holds its own name, so contents swapped between entries would be noticed.
        writeFile(dirs.source / names[i], names[i]);
        h.readerfiles[i] = testing::textField<13>(names[i]);
    }
    // Owner-only access differs from what a new file gets under a common umask, so a copy created
    // with default permissions would fail the check below.
    fs::permissions(dirs.source / "ONE", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(writeHeader(dirs, h).copied);
    EXPECT_EQ(treeSnapshot(dirs.target).size(), 5u);
    for (const char* name : names) EXPECT_EQ(readFile(dirs.target / name), name);
    EXPECT_EQ(fs::status(dirs.target / "ONE").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ReaderFiles, AFailedCopyIsReportedAndTheRestGoesOn) {
    struct Case {
        const char* name;
        IoOp op;
        // Counted from 1 over operations of that kind while the fault is in force, including those
        // on out.inf. Write with 1 must hit the copy, so it relies on no counted write for the
        // header coming earlier.
        int nth;
    };
    const Case cases[] = {
        {.name = "the copy itself", .op = IoOp::Copy, .nth = 1},
        {.name = "opening the source", .op = IoOp::Open, .nth = 2},  // the first open is out.inf
        {.name = "reading the source", .op = IoOp::Read, .nth = 1},
        {.name = "writing the copy", .op = IoOp::Write, .nth = 1},
        {.name = "renaming it into place", .op = IoOp::Rename, .nth = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderDirs dirs;
        writeFile(dirs.source / "ONE", "one");
        writeFile(dirs.source / "TWO", "two");
        writeFile(dirs.target / "ONE", "old one");
        InfHeader h;
        h.readerfiles[0] = testing::textField<13>("ONE");
        h.readerfiles[1] = testing::textField<13>("TWO");
        // Declared outside the block so that the fault is gone before the directories are read
        // back below.
        InfHeaderResult result;
        {
            ScopedFault fault(c.op, c.nth);
            result = writeHeader(dirs, h);
            // Confirms that the fault struck, and just once; a count that no operation reached
            // would otherwise test nothing.
            EXPECT_EQ(fault.failed(), 1);
        }
        EXPECT_TRUE(result.written);
        EXPECT_FALSE(result.copied);
        // The failed copy left the old file and no temporary one; the next entry was copied.
        EXPECT_EQ(treeSnapshot(dirs.target),
                  (std::map<std::string, std::string>{{"ONE", "old one"}, {"TWO", "two"}}));
        // A failed copy does not cost the header: it is still written in full.
        EXPECT_EQ(readFile(dirs.root / "out.inf"), bytesString(h));
    }
}

}  // namespace
}  // namespace pakmeld::ops
