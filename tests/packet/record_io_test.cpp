/*
 * Checks that packet records pass between memory and disk byte for byte, and that every failure on
 * the way reaches the caller. Records go out through an OutputFile and come back through one of
 * two readers, which differ at the end of a file: RecordInputFile gives zeroed records, while
 * RawInputFile reports how many bytes it got and leaves the rest of the record alone. Further
 * tests cover the fixed layout of the packet header and the reader file names in it. The last
 * group injects faults into single kinds of file operation, each in force only while its
 * ScopedFault lives.
 */
#include "packet/record_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/io_fault.h"
#include "packet/codec.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::packet {
namespace {

namespace fs = std::filesystem;
using base::injectedFault;
using base::IoOp;
using testing::bytesOf;
using testing::readFile;
using testing::ScopedFault;
using testing::TempDir;
using testing::writeFile;

// A record whose every byte differs from its neighbours, so a byte out of place shows.
template <class R>
R patterned(int seed) {
    R r;
    auto bytes = r.bytes();
    // Values run from 1 to 251 and are never 0, so a byte that was zeroed or never written shows
    // too. Seed 1 starts 2, 9, 16; another seed shifts the whole row, so two records are told
    // apart as well.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<Byte>((i * 7 + seed) % 251 + 1);
    return r;
}

template <class R>
std::string bytesString(const R& r) {
    return bytesOf(r.bytes());
}

// One name for the three writers, so that roundTrip can pick the right one from the record's type.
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
    // written() counts bytes, not records.
    EXPECT_EQ(out.written(), 3 * R::kSize);
    ASSERT_TRUE(out.close());
    EXPECT_EQ(readFile(path), expected);

    RawInputFile in;
    ASSERT_TRUE(in.open(path));
    EXPECT_EQ(in.size(), 3 * R::kSize);
    // One record is reused for all reads and never cleared, so the read at the end can show that
    // it left the last contents in place.
    R r;
    for (const R& want : records) {
        EXPECT_EQ(readRecordBlock(in, r), R::kSize);
        EXPECT_EQ(bytesString(r), bytesString(want));
    }
    // The end of the file gives 0 bytes and is not a failure.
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

// A MixRecord takes 14 bytes in the file, so ten take 140: no padding within a record and nothing
// between two of them.
TEST(RecordWriters, TenMixRecordsAreExactly140BytesBackToBack) {
    TempDir dir;
    OutputFile out;
    ASSERT_TRUE(out.open(dir / "a.mix"));
    std::string expected;
    for (int i = 0; i < 10; ++i) {
        MixRecord r;
        r.areanum = testing::textField<6>(std::to_string(i + 1));
        r.totmsgs = *wordToBytes(i);
        // The last record holds 186 * 9 = 1674, which needs more than one byte, so the byte order
        // is part of what is written here.
        r.msghptr = *longToBytes(186 * i);
        ASSERT_TRUE(writeMixRecord(out, r));
        expected += bytesString(r);
    }
    ASSERT_TRUE(out.close());
    const std::string file = readFile(dir / "a.mix");
    EXPECT_EQ(file.size(), 140u);
    EXPECT_EQ(file, expected);
}

// The same OutputFile is opened again after each close. Opening empties an existing file, while
// appending keeps it.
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
    // Appending needs an existing file: it fails on a missing one and must not create it.
    EXPECT_FALSE(out.openAppend(dir / "missing.dat"));
    EXPECT_FALSE(fs::exists(dir / "missing.dat"));
}

TEST(OutputFile, MovesItsOpenFile) {
    TempDir dir;
    OutputFile a;
    ASSERT_TRUE(a.open(dir / "a.mix"));
    // Moving hands over the open file and leaves the source closed. The record is written after
    // the first move and the file closed after the second, so both move construction and move
    // assignment must keep it usable.
    OutputFile b(std::move(a));
    EXPECT_FALSE(a.isOpen());
    ASSERT_TRUE(writeMixRecord(b, patterned<MixRecord>(4)));
    OutputFile c;
    c = std::move(b);
    ASSERT_TRUE(c.close());
    EXPECT_EQ(readFile(dir / "a.mix"), bytesString(patterned<MixRecord>(4)));
}

// The mirror sees exactly the bytes that reached the file, through a move, and
// none once it refused some or the file was opened anew.
TEST(OutputFile, MirrorsWhatItWritesUntilRefused) {
    TempDir dir;
    std::string seen;
    int calls = 0;
    const int refuseAt = 3;
    OutputFile a;
    ASSERT_TRUE(a.open(dir / "a.fti"));
    a.mirrorTo([&](std::span<const Byte> bytes) {
        seen.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Returns true for the first two calls and false for the third, which is the refusal.
        return ++calls < refuseAt;
    });
    ASSERT_TRUE(writeFtiRecord(a, patterned<FtiRecord>(1)));
    // The mirror moves along with the file: the next record must reach it through b.
    OutputFile b(std::move(a));
    ASSERT_TRUE(writeFtiRecord(b, patterned<FtiRecord>(2)));
    {
        // calls stays at 2 here, since the bytes never reached the file. The failure also sticks
        // to b, so its close below can't be expected to succeed.
        const ScopedFault full(IoOp::Write);  // a write that fails is not mirrored
        EXPECT_FALSE(writeFtiRecord(b, patterned<FtiRecord>(9)));
    }
    // The refusal ends the mirroring, not the writing. The mirror has already taken these bytes
    // when it returns false, so they are in `seen`; the fourth record goes to the file alone.
    ASSERT_TRUE(writeFtiRecord(b, patterned<FtiRecord>(3)));  // the mirror refuses it
    ASSERT_TRUE(writeFtiRecord(b, patterned<FtiRecord>(4)));
    (void)b.close();
    const std::string three = bytesString(patterned<FtiRecord>(1)) + bytesString(patterned<FtiRecord>(2)) +
                              bytesString(patterned<FtiRecord>(3));
    EXPECT_EQ(seen, three);
    EXPECT_EQ(calls, refuseAt);

    OutputFile c;
    ASSERT_TRUE(c.open(dir / "c.fti"));
    c.mirrorTo([&](std::span<const Byte>) { return ++calls > 0; });
    // Opening another file drops the mirror set for the previous one, so calls must still be 3
    // after the write.
    ASSERT_TRUE(c.open(dir / "d.fti"));
    ASSERT_TRUE(writeFtiRecord(c, patterned<FtiRecord>(5)));
    ASSERT_TRUE(c.close());
    EXPECT_EQ(calls, refuseAt);
}

// Opening fails before the target is touched: it is neither emptied nor appended to.
// RecordInputFile would create a missing file, but it must refuse a link as well.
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
    // A record read from an empty file is all zeros, and reaching the end does not count as a
    // failure.
    EXPECT_EQ(readMixRecord(in).bytes()[0], 0);
    EXPECT_FALSE(in.failed());
}

// Unlike feof in C, atEnd() is true as soon as the last byte was read, with no further read
// needed.
TEST(RecordInputFile, AtEndBeforeTheLastByteIsRead) {
    TempDir dir;
    writeFile(dir / "a.xti", "ab");
    RecordInputFile in;
    ASSERT_TRUE(in.open(dir / "a.xti"));
    EXPECT_FALSE(in.atEnd());
    std::array<Byte, 2> two{};
    EXPECT_EQ(in.read(two), 2u);
    // The atEnd() call before the read must not have used up the first byte.
    EXPECT_EQ(two[0], 'a');
    EXPECT_TRUE(in.atEnd());
}

// 20 bytes: a whole MixRecord and 6 bytes of a second one.
std::string twentyBytes() {
    std::string s;
    // The bytes run from 'A' to 'T' without a repeat, so each one shows where in the file it came
    // from.
    for (int i = 0; i < 20; ++i) s += static_cast<char>(0x41 + i);
    return s;
}

TEST(ReadMixRecord, OnATwentyByteFileGivesOneRecordThenZero) {
    TempDir dir;
    writeFile(dir / "a.mix", twentyBytes());
    RecordInputFile in;
    ASSERT_TRUE(in.open(dir / "a.mix"));
    EXPECT_EQ(bytesString(readMixRecord(in)), twentyBytes().substr(0, 14));
    // The 6 bytes left over are no whole record, so they are consumed and dropped, and the caller
    // gets 14 zeros.
    EXPECT_EQ(bytesString(readMixRecord(in)), std::string(14, '\0'));
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(bytesString(readMixRecord(in)), std::string(14, '\0'));
}

// Whole records only, however the file's records fall into the reads.
TEST(ReadRecordBlocks, GivesTheWholeRecordsAFewAtATime) {
    TempDir dir;
    std::string bytes;
    for (int i = 0; i < 5; ++i) bytes += bytesString(patterned<FtiRecord>(i + 1));
    // The 100 bytes at the end are less than one FtiRecord and must not be counted.
    writeFile(dir / "a.fti", bytes + std::string(100, 'x'));
    RawInputFile in;
    ASSERT_TRUE(in.open(dir / "a.fti"));
    std::vector<FtiRecord> block(2);
    std::vector<std::size_t> counts;
    std::string read;
    // A block that isn't filled ends the loop. Five records in blocks of two give 2, 2 and 1.
    for (std::size_t got = block.size(); got == block.size();) {
        got = readRecordBlocks(in, block);
        counts.push_back(got);
        for (std::size_t i = 0; i < got; ++i) read += bytesString(block[i]);
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_EQ(read, bytes);
    EXPECT_FALSE(in.failed());
}

// Where readMixRecord gives zeros for a short record, readRecordBlock returns the byte count and
// keeps the old bytes behind it.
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
    // Bytes 14 to 19 of the file, followed by bytes 6 to 13 of the first record, which the short
    // read left in place.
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

    // Seeking back after a read must work too. The different fill letters show which part was
    // read.
    ASSERT_TRUE(in.seek(0));
    InfHeader header;
    EXPECT_EQ(readRecordBlock(in, header), InfHeader::kSize);
    EXPECT_EQ(bytesString(header), std::string(InfHeader::kSize, 'h'));
}

// ---- The header writer ----

// The header as written to a file of its own.
bool writeHeader(const TempDir& dir, const InfHeader& h) {
    OutputFile out;
    // A fatal assertion can't be used in a function that returns a value, so a failed open is
    // noted and the write is still tried.
    EXPECT_TRUE(out.open(dir / "out.inf"));
    const bool written = writeInfHeader(out, h);
    EXPECT_TRUE(out.close());
    return written;
}

TEST(WriteInfHeader, WritesTheHeaderWithAZeroTail) {
    TempDir dir;
    InfHeader h = patterned<InfHeader>(5);
    h.readerfiles = {};  // nothing to copy
    EXPECT_TRUE(writeHeader(dir, h));
    EXPECT_TRUE(readerFileNames(h).empty());

    const std::string file = readFile(dir / "out.inf");
    ASSERT_EQ(file.size(), 1230u);
    // The first 1002 bytes are those of the header as given. The rest, 1230 - 1002 = 228 bytes,
    // must be zeros in the file.
    EXPECT_EQ(file.substr(0, 1002), bytesString(h).substr(0, 1002));
    EXPECT_EQ(file.substr(1002), std::string(228, '\0'));
}

TEST(WriteInfHeader, KeepsKeywordsAndFiltersInPlace) {
    TempDir dir;
    InfHeader h;
    for (int i = 0; i < 10; ++i) {
        h.keywords[i] = testing::textField<21>("keyword " + std::to_string(i));
        h.filters[i] = testing::textField<21>("filter " + std::to_string(i));
    }
    h.macros[2] = testing::textField<80>("macro");
    ASSERT_TRUE(writeHeader(dir, h));
    const std::string file = readFile(dir / "out.inf");
    ASSERT_EQ(file.size(), 1230u);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        // Ten keywords of 21 bytes start at 309 and end at 519, where the filters start; those end
        // at 729, where the macros start. An entry moved by one byte would spoil every later
        // offset.
        EXPECT_EQ(file.substr(309 + 21 * i, 21), bytesOf(h.keywords[i]));
        EXPECT_EQ(file.substr(519 + 21 * i, 21), bytesOf(h.filters[i]));
    }
    // macros[2] follows two entries of 80 bytes, hence 160.
    EXPECT_EQ(file.substr(729 + 160, 5), "macro");
    EXPECT_EQ(file, bytesString(h));
}

// The names are handed over as the packet has them, in their order; only the
// entry's own end is judged here (the copier checks the names).
TEST(ReaderFileNames, GivesTheNameOfEachEntryThatEnds) {
    // Built by count, because a string made from a literal that begins with a NUL would be empty.
    const std::string nul(1, '\0');
    InfHeader h;
    // The second entry begins with a NUL and so has no name; the third fills all 13 bytes and has
    // no end. Both are left out. Twelve characters still leave room for the NUL, and "../x" is
    // passed on unjudged.
    const std::string entries[InfHeader::kReaderFiles] = {"BULLETIN", nul + "ULLETIN", "ABCDEFGHIJKLM", "ABCDEFGHIJKL",
                                                          "../x"};
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        // Copies at most the entry's size. A shorter name leaves the zeros of the fresh header
        // behind it, and the first of them ends the name.
        std::copy_n(entries[i].begin(), std::min(entries[i].size(), h.readerfiles[i].size()), h.readerfiles[i].begin());
    }
    EXPECT_EQ(readerFileNames(h), (std::vector<std::string>{"BULLETIN", "ABCDEFGHIJKL", "../x"}));
    EXPECT_TRUE(readerFileNames(InfHeader{}).empty());
}

TEST(IsBareFileName, AcceptsOnlyAPlainName) {
    // Only "." and ".." themselves are refused, not names that begin or end with dots. Blanks and
    // bytes above 0x7f are allowed.
    for (const char* name : {"BULLETIN", "news.txt", "a b", "..a", "a..", "~x", "\xe8"}) {
        EXPECT_TRUE(isBareFileName(name)) << name;
    }
    // Both kinds of slash, the colon and control characters are refused wherever they stand, as is
    // the empty name.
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
        // Only the second write fails; the third goes through again.
        ScopedFault fault(IoOp::Write, 2);
        EXPECT_TRUE(writeFtiRecord(out, patterned<FtiRecord>(1)));
        EXPECT_FALSE(writeFtiRecord(out, patterned<FtiRecord>(2)));
        EXPECT_TRUE(writeFtiRecord(out, patterned<FtiRecord>(3)));
    }
    // One failed write marks the file for good: later successes don't clear it, and close()
    // reports it. A caller may therefore write many records and check once at the end.
    EXPECT_FALSE(out.ok());
    EXPECT_FALSE(out.close());
    // The failed record left no bytes behind, so the third follows the first directly.
    EXPECT_EQ(readFile(dir / "a.fti"), bytesString(patterned<FtiRecord>(1)) + bytesString(patterned<FtiRecord>(3)));
}

TEST(FaultInjection, AFailedHeaderWriteIsReported) {
    TempDir dir;
    OutputFile out;
    ASSERT_TRUE(out.open(dir / "out.inf"));
    // Without a number, the fault hits every write while it lives, so all three writers must
    // report it.
    ScopedFault fault(IoOp::Write);
    EXPECT_FALSE(writeInfHeader(out, InfHeader{}));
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
        // Set up after the open and the write, so only the closing steps can meet the fault.
        ScopedFault fault(op);
        EXPECT_FALSE(out.syncAndClose());
        // A failed close still lets go of the file, so the object can be used again.
        EXPECT_FALSE(out.isOpen());
    }
    OutputFile out;
    ASSERT_TRUE(out.open(dir / "a.mix"));
    // Here with the plain close(), which flushes as well and must report it.
    ScopedFault fault(IoOp::Flush);
    EXPECT_FALSE(out.close());
}

TEST(FaultInjection, AFailedOpenIsReported) {
    TempDir dir;
    ScopedFault fault(IoOp::Open);
    OutputFile out;
    EXPECT_FALSE(out.open(dir / "a.mix"));
    // The failed open must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(dir / "a.mix"));
    RecordInputFile rin;
    EXPECT_FALSE(rin.open(dir / "a.xti"));
    EXPECT_TRUE(rin.failed());
    RawInputFile raw;
    EXPECT_FALSE(raw.open(dir / "a.mix"));
    // One failure for each of the three opens, so each one really asked for the injected fault.
    EXPECT_EQ(fault.failed(), 3);
}

TEST(FaultInjection, AFailedReadReadsNothing) {
    TempDir dir;
    writeFile(dir / "a.mix", twentyBytes());
    RawInputFile raw;
    ASSERT_TRUE(raw.open(dir / "a.mix"));
    RecordInputFile rin;
    ASSERT_TRUE(rin.open(dir / "a.mix"));
    // Comes after both files are open, so that the reads fail and not the opens.
    ScopedFault fault(IoOp::Read);

    MixRecord r = patterned<MixRecord>(3);
    EXPECT_EQ(readRecordBlock(raw, r), 0u);
    // A failed read returns 0 bytes, as the end of the file does, and leaves the record alone.
    // Only failed() tells the two apart.
    EXPECT_EQ(bytesString(r), bytesString(patterned<MixRecord>(3)));
    EXPECT_TRUE(raw.failed());

    // This reader gives a zeroed record on failure, just as it does at the end, so here too the
    // caller must ask failed().
    EXPECT_EQ(bytesString(readMixRecord(rin)), std::string(14, '\0'));
    EXPECT_TRUE(rin.failed());
}

TEST(FaultInjection, NoInjectorMeansNoFault) {
    EXPECT_FALSE(injectedFault(IoOp::Write));
    {
        ScopedFault fault(IoOp::Write);
        EXPECT_TRUE(injectedFault(IoOp::Write));
        // A fault applies to its own kind of operation only, and it ends with the scope, as the
        // last check shows.
        EXPECT_FALSE(injectedFault(IoOp::Read));
    }
    EXPECT_FALSE(injectedFault(IoOp::Write));
}

}  // namespace
}  // namespace pakmeld::packet
