#include "packet/record_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/io_fault.h"
#include "packet/codec.h"
#include "tests/support/packet_builder.h"
#include "tests/support/tree_snapshot.h"

namespace pakmeld::packet {
namespace {

namespace fs = std::filesystem;
using base::injectedFault;
using base::IoOp;
using testing::bytesOf;
using testing::readFile;
using testing::ScopedFault;
using testing::TempDir;
using testing::treeSnapshot;
using testing::writeFile;

// A record whose every byte differs from its neighbours, so a byte out of place shows.
template <class R>
R patterned(int seed) {
    R r;
    auto bytes = r.bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<Byte>((i * 7 + seed) % 251 + 1);
    return r;
}

template <class R>
std::string bytesString(const R& r) {
    return bytesOf(r.bytes());
}

bool writeRecord(OutputFile& out, const MixRecord& r) { return writeMixRecord(out, r); }
bool writeRecord(OutputFile& out, const AreaRecord& r) { return writeAreaRecord(out, r); }
bool writeRecord(OutputFile& out, const FtiRecord& r) { return writeFtiRecord(out, r); }

// Three records through the writer, then back through readRecordBlock; a fourth
// read at the end changes nothing.
template <class R>
void roundTrip(const fs::path& path) {
    const std::vector<R> records = {patterned<R>(1), patterned<R>(2), patterned<R>(3)};
    OutputFile out;
    ASSERT_TRUE(out.open(path));
    std::string expected;
    for (const R& r : records) {
        ASSERT_TRUE(writeRecord(out, r));
        expected += bytesString(r);
    }
    EXPECT_EQ(out.written(), 3 * R::kSize);
    ASSERT_TRUE(out.close());
    EXPECT_EQ(readFile(path), expected);

    RawInputFile in;
    ASSERT_TRUE(in.open(path));
    EXPECT_EQ(in.size(), 3 * R::kSize);
    R r;
    for (const R& want : records) {
        EXPECT_EQ(readRecordBlock(in, r), R::kSize);
        EXPECT_EQ(bytesString(r), bytesString(want));
    }
    EXPECT_EQ(readRecordBlock(in, r), 0u);
    EXPECT_EQ(bytesString(r), bytesString(records.back()));
    EXPECT_FALSE(in.failed());
}

TEST(RecordWriters, RoundTripThroughReadRecordBlock) {
    TempDir dir;
    {
        SCOPED_TRACE("MixRecord");
        roundTrip<MixRecord>(dir / "a.mix");
    }
    {
        SCOPED_TRACE("AreaRecord");
        roundTrip<AreaRecord>(dir / "a.inf");
    }
    {
        SCOPED_TRACE("FtiRecord");
        roundTrip<FtiRecord>(dir / "a.fti");
    }
}

TEST(RecordWriters, TenMixRecordsAreExactly140BytesBackToBack) {
    TempDir dir;
    OutputFile out;
    ASSERT_TRUE(out.open(dir / "a.mix"));
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        MixRecord r;
        r.areanum = testing::textField<6>(std::to_string(i + 1));
        r.totmsgs = *wordToBytes(i);
        r.msghptr = *longToBytes(186 * i);
        ASSERT_TRUE(writeMixRecord(out, r));
        expected += bytesString(r);
    }
    ASSERT_TRUE(out.close());
    const std::string file = readFile(dir / "a.mix");
    EXPECT_EQ(file.size(), 140u);
    EXPECT_EQ(file, expected);
}

TEST(OutputFile, OpenEmptiesAndAppendKeeps) {
    TempDir dir;
    writeFile(dir / "a.dat", "old contents");
    OutputFile out;
    ASSERT_TRUE(out.open(dir / "a.dat"));
    ASSERT_TRUE(out.close());
    EXPECT_EQ(readFile(dir / "a.dat"), "");

    writeFile(dir / "b.dat", "head");
    ASSERT_TRUE(out.openAppend(dir / "b.dat"));
    const std::string tail = "tail";
    ASSERT_TRUE(out.write({reinterpret_cast<const Byte*>(tail.data()), tail.size()}));
    ASSERT_TRUE(out.syncAndClose());
    EXPECT_EQ(readFile(dir / "b.dat"), "headtail");
    EXPECT_FALSE(out.openAppend(dir / "missing.dat"));
    EXPECT_FALSE(fs::exists(dir / "missing.dat"));
}

TEST(OutputFile, MovesItsOpenFile) {
    TempDir dir;
    OutputFile a;
    ASSERT_TRUE(a.open(dir / "a.mix"));
    OutputFile b(std::move(a));
    EXPECT_FALSE(a.isOpen());
    ASSERT_TRUE(writeMixRecord(b, patterned<MixRecord>(4)));
    OutputFile c;
    c = std::move(b);
    ASSERT_TRUE(c.close());
    EXPECT_EQ(readFile(dir / "a.mix"), bytesString(patterned<MixRecord>(4)));
}

TEST(RecordFiles, NoneIsOpenedThroughASymbolicLink) {
    TempDir dir;
    writeFile(dir / "outside", "keep");
    fs::create_symlink(dir / "outside", dir / "link");

    OutputFile out;
    EXPECT_FALSE(out.open(dir / "link"));
    EXPECT_FALSE(out.openAppend(dir / "link"));
    RecordInputFile rin;
    EXPECT_FALSE(rin.open(dir / "link"));
    RawInputFile raw;
    EXPECT_FALSE(raw.open(dir / "link"));
    EXPECT_EQ(readFile(dir / "outside"), "keep");
}

TEST(RecordInputFile, CreatesAMissingFileEmpty) {
    TempDir dir;
    RecordInputFile in;
    ASSERT_TRUE(in.open(dir / "a.xti"));
    EXPECT_TRUE(fs::exists(dir / "a.xti"));
    EXPECT_EQ(fs::file_size(dir / "a.xti"), 0u);
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(readMixRecord(in).bytes()[0], 0);
    EXPECT_FALSE(in.failed());
}

TEST(RecordInputFile, AtEndBeforeTheLastByteIsRead) {
    TempDir dir;
    writeFile(dir / "a.xti", "ab");
    RecordInputFile in;
    ASSERT_TRUE(in.open(dir / "a.xti"));
    EXPECT_FALSE(in.atEnd());
    std::array<Byte, 2> two{};
    EXPECT_EQ(in.read(two), 2u);
    EXPECT_EQ(two[0], 'a');
    EXPECT_TRUE(in.atEnd());
}

// 20 bytes: a whole MixRecord and 6 bytes of a second one.
std::string twentyBytes() {
    std::string s;
    for (int i = 0; i < 20; ++i) s += static_cast<char>(0x41 + i);
    return s;
}

TEST(ReadMixRecord, OnATwentyByteFileGivesOneRecordThenZero) {
    TempDir dir;
    writeFile(dir / "a.mix", twentyBytes());
    RecordInputFile in;
    ASSERT_TRUE(in.open(dir / "a.mix"));
    EXPECT_EQ(bytesString(readMixRecord(in)), twentyBytes().substr(0, 14));
    EXPECT_EQ(bytesString(readMixRecord(in)), std::string(14, '\0'));
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(bytesString(readMixRecord(in)), std::string(14, '\0'));
}

TEST(ReadRecordBlock, OnATwentyByteFileOverwritesOnlyWhatItReads) {
    TempDir dir;
    writeFile(dir / "a.mix", twentyBytes());
    RawInputFile in;
    ASSERT_TRUE(in.open(dir / "a.mix"));
    EXPECT_EQ(in.size(), 20u);
    MixRecord r = patterned<MixRecord>(9);

    EXPECT_EQ(readRecordBlock(in, r), 14u);
    const std::string first = twentyBytes().substr(0, 14);
    EXPECT_EQ(bytesString(r), first);

    EXPECT_EQ(readRecordBlock(in, r), 6u);
    const std::string second = twentyBytes().substr(14, 6) + first.substr(6);
    EXPECT_EQ(bytesString(r), second);

    EXPECT_EQ(readRecordBlock(in, r), 0u);
    EXPECT_EQ(bytesString(r), second);
    EXPECT_FALSE(in.failed());
}

TEST(ReadRecordBlock, ReadsFromTheSeekPosition) {
    TempDir dir;
    writeFile(dir / "a.inf", std::string(InfHeader::kSize, 'h') + std::string(AreaRecord::kSize, 'a'));
    RawInputFile in;
    ASSERT_TRUE(in.open(dir / "a.inf"));
    ASSERT_TRUE(in.seek(InfHeader::kSize));
    AreaRecord area;
    EXPECT_EQ(readRecordBlock(in, area), AreaRecord::kSize);
    EXPECT_EQ(bytesString(area), std::string(AreaRecord::kSize, 'a'));

    ASSERT_TRUE(in.seek(0));
    InfHeader header;
    EXPECT_EQ(readRecordBlock(in, header), InfHeader::kSize);
    EXPECT_EQ(bytesString(header), std::string(InfHeader::kSize, 'h'));
}

// ---- The header writer ----

struct HeaderDirs {
    TempDir root;
    fs::path source = root / "work1";
    fs::path target = root / "work2";
    HeaderDirs() {
        fs::create_directory(source);
        fs::create_directory(target);
    }
};

InfHeaderResult writeHeader(const HeaderDirs& dirs, const InfHeader& h,
                            const std::vector<std::string>& protectedNames = {}) {
    OutputFile out;
    EXPECT_TRUE(out.open(dirs.root / "out.inf"));
    const InfHeaderResult result = writeInfHeader(out, h, dirs.source, dirs.target, protectedNames);
    EXPECT_TRUE(out.close());
    return result;
}

TEST(WriteInfHeader, WritesTheHeaderWithAZeroTail) {
    HeaderDirs dirs;
    InfHeader h = patterned<InfHeader>(5);
    h.readerfiles = {};  // nothing to copy
    const InfHeaderResult result = writeHeader(dirs, h);
    EXPECT_TRUE(result.written);
    EXPECT_TRUE(result.copied);

    const std::string file = readFile(dirs.root / "out.inf");
    ASSERT_EQ(file.size(), 1230u);
    EXPECT_EQ(file.substr(0, 1002), bytesString(h).substr(0, 1002));
    EXPECT_EQ(file.substr(1002), std::string(228, '\0'));
}

TEST(WriteInfHeader, KeepsKeywordsAndFiltersInPlace) {
    HeaderDirs dirs;
    InfHeader h;
    for (int i = 0; i < 10; ++i) {
        h.keywords[i] = testing::textField<21>("keyword " + std::to_string(i));
        h.filters[i] = testing::textField<21>("filter " + std::to_string(i));
    }
    h.macros[2] = testing::textField<80>("macro");
    ASSERT_TRUE(writeHeader(dirs, h).written);
    const std::string file = readFile(dirs.root / "out.inf");
    ASSERT_EQ(file.size(), 1230u);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(file.substr(309 + 21 * i, 21), bytesOf(h.keywords[i]));
        EXPECT_EQ(file.substr(519 + 21 * i, 21), bytesOf(h.filters[i]));
    }
    EXPECT_EQ(file.substr(729 + 160, 5), "macro");
    EXPECT_EQ(file, bytesString(h));
}

TEST(WriteInfHeader, CopiesTheReaderFilesItNames) {
    using Files = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::string entry;  // the 13 bytes of readerfiles[0] (shorter: zero-filled)
        Files source;       // work1 before
        Files target;       // work2 before
        Files expected;     // work2 after
        std::vector<std::string> protectedNames = {};
    };
    const std::string nul(1, '\0');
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
        std::copy_n(c.entry.begin(), std::min(c.entry.size(), h.readerfiles[0].size()), h.readerfiles[0].begin());
        const InfHeaderResult result = writeHeader(dirs, h, c.protectedNames);
        EXPECT_TRUE(result.written);
        EXPECT_TRUE(result.copied);
        EXPECT_EQ(treeSnapshot(dirs.target), c.expected);
        EXPECT_EQ(readFile(dirs.root / "out.inf"), bytesString(h));
    }
}

TEST(WriteInfHeader, NamesThatLeaveTheDirectoryCopyNothing) {
    for (const std::string name : {"../x", "/etc/passwd", "..", ".", "sub/x"}) {
        SCOPED_TRACE(name);
        HeaderDirs dirs;
        writeFile(dirs.root / "x", "outside");
        fs::create_directory(dirs.source / "sub");
        writeFile(dirs.source / "sub" / "x", "nested");
        InfHeader h;
        std::copy(name.begin(), name.end(), h.readerfiles[0].begin());
        const InfHeaderResult result = writeHeader(dirs, h);
        EXPECT_TRUE(result.copied);
        EXPECT_TRUE(fs::is_empty(dirs.target));
        EXPECT_EQ(readFile(dirs.root / "x"), "outside");
    }
}

TEST(WriteInfHeader, NeverReadsOrWritesThroughASymbolicLink) {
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
    h.readerfiles[0] = testing::textField<13>("LINK");
    h.readerfiles[1] = testing::textField<13>("BULLETIN");
    const InfHeaderResult result = writeHeader(dirs, h);
    EXPECT_TRUE(result.copied);
    EXPECT_EQ(treeSnapshot(dirs.target), (std::map<std::string, std::string>{{"BULLETIN", "news"}}));
    EXPECT_FALSE(fs::is_symlink(dirs.target / "BULLETIN"));
    EXPECT_EQ(readFile(dirs.root / "outside" / "victim"), "victim");
    EXPECT_EQ(readFile(dirs.root / "outside" / "secret"), "secret");
}

TEST(WriteInfHeader, CopiesEveryEntryAndKeepsThePermissions) {
    HeaderDirs dirs;
    const char* names[] = {"ONE", "TWO", "THREE", "FOUR", "FIVE"};
    InfHeader h;
    for (int i = 0; i < 5; ++i) {
        writeFile(dirs.source / names[i], names[i]);
        h.readerfiles[i] = testing::textField<13>(names[i]);
    }
    fs::permissions(dirs.source / "ONE", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(writeHeader(dirs, h).copied);
    EXPECT_EQ(treeSnapshot(dirs.target).size(), 5u);
    for (const char* name : names) EXPECT_EQ(readFile(dirs.target / name), name);
    EXPECT_EQ(fs::status(dirs.target / "ONE").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(WriteInfHeader, AFailedCopyIsReportedAndTheRestGoesOn) {
    struct Case {
        const char* name;
        IoOp op;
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
        InfHeaderResult result;
        {
            ScopedFault fault(c.op, c.nth);
            result = writeHeader(dirs, h);
            EXPECT_EQ(fault.failed(), 1);
        }
        EXPECT_TRUE(result.written);
        EXPECT_FALSE(result.copied);
        // The failed copy left the old file and no temporary one; the next entry was copied.
        EXPECT_EQ(treeSnapshot(dirs.target),
                  (std::map<std::string, std::string>{{"ONE", "old one"}, {"TWO", "two"}}));
        EXPECT_EQ(readFile(dirs.root / "out.inf"), bytesString(h));
    }
}

TEST(IsBareFileName, AcceptsOnlyAPlainName) {
    for (const char* name : {"BULLETIN", "news.txt", "a b", "..a", "a..", "~x", "\xe8"}) {
        EXPECT_TRUE(isBareFileName(name)) << name;
    }
    for (const char* name : {"", ".", "..", "../x", "/etc/passwd", "a/b", "a\\b", "c:x", "a\x01", "\x7f",
                             "a\nb"}) {
        EXPECT_FALSE(isBareFileName(name)) << name;
    }
}

// ---- Failures reach the caller ----

TEST(FaultInjection, AFailedWriteIsReported) {
    TempDir dir;
    OutputFile out;
    ASSERT_TRUE(out.open(dir / "a.fti"));
    {
        ScopedFault fault(IoOp::Write, 2);
        EXPECT_TRUE(writeFtiRecord(out, patterned<FtiRecord>(1)));
        EXPECT_FALSE(writeFtiRecord(out, patterned<FtiRecord>(2)));
        EXPECT_TRUE(writeFtiRecord(out, patterned<FtiRecord>(3)));
    }
    EXPECT_FALSE(out.ok());
    EXPECT_FALSE(out.close());
    EXPECT_EQ(readFile(dir / "a.fti"), bytesString(patterned<FtiRecord>(1)) + bytesString(patterned<FtiRecord>(3)));
}

TEST(FaultInjection, AFailedHeaderWriteIsReported) {
    HeaderDirs dirs;
    OutputFile out;
    ASSERT_TRUE(out.open(dirs.root / "out.inf"));
    ScopedFault fault(IoOp::Write);
    EXPECT_FALSE(writeInfHeader(out, InfHeader{}, dirs.source, dirs.target).written);
    EXPECT_FALSE(writeMixRecord(out, MixRecord{}));
    EXPECT_FALSE(writeAreaRecord(out, AreaRecord{}));
    EXPECT_FALSE(out.close());
}

TEST(FaultInjection, AFailedFlushOrSyncFailsTheClose) {
    TempDir dir;
    for (IoOp op : {IoOp::Flush, IoOp::Sync}) {
        OutputFile out;
        ASSERT_TRUE(out.open(dir / "a.mix"));
        ASSERT_TRUE(writeMixRecord(out, MixRecord{}));
        ScopedFault fault(op);
        EXPECT_FALSE(out.syncAndClose());
        EXPECT_FALSE(out.isOpen());
    }
    OutputFile out;
    ASSERT_TRUE(out.open(dir / "a.mix"));
    ScopedFault fault(IoOp::Flush);
    EXPECT_FALSE(out.close());
}

TEST(FaultInjection, AFailedOpenIsReported) {
    TempDir dir;
    ScopedFault fault(IoOp::Open);
    OutputFile out;
    EXPECT_FALSE(out.open(dir / "a.mix"));
    EXPECT_FALSE(fs::exists(dir / "a.mix"));
    RecordInputFile rin;
    EXPECT_FALSE(rin.open(dir / "a.xti"));
    EXPECT_TRUE(rin.failed());
    RawInputFile raw;
    EXPECT_FALSE(raw.open(dir / "a.mix"));
    EXPECT_EQ(fault.failed(), 3);
}

TEST(FaultInjection, AFailedReadReadsNothing) {
    TempDir dir;
    writeFile(dir / "a.mix", twentyBytes());
    RawInputFile raw;
    ASSERT_TRUE(raw.open(dir / "a.mix"));
    RecordInputFile rin;
    ASSERT_TRUE(rin.open(dir / "a.mix"));
    ScopedFault fault(IoOp::Read);

    MixRecord r = patterned<MixRecord>(3);
    EXPECT_EQ(readRecordBlock(raw, r), 0u);
    EXPECT_EQ(bytesString(r), bytesString(patterned<MixRecord>(3)));
    EXPECT_TRUE(raw.failed());

    EXPECT_EQ(bytesString(readMixRecord(rin)), std::string(14, '\0'));
    EXPECT_TRUE(rin.failed());
}

TEST(FaultInjection, NoInjectorMeansNoFault) {
    EXPECT_FALSE(injectedFault(IoOp::Write));
    {
        ScopedFault fault(IoOp::Write);
        EXPECT_TRUE(injectedFault(IoOp::Write));
        EXPECT_FALSE(injectedFault(IoOp::Read));
    }
    EXPECT_FALSE(injectedFault(IoOp::Write));
}

}  // namespace
}  // namespace pakmeld::packet
