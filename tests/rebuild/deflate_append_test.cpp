/*
 * Checks that a raw deflate stream can be lengthened without deflating its old content again, and
 * that the scan needed for this is right. The usual path is: makeStream has zlib write a stream,
 * checkedScan finds the last block, the end bit, the CRCs and the window, and checkedAppend passes
 * that scan to appendDeflate and inflates the result. Later tests replace the scan by values
 * worked out from the content, with an OldStreamCheck so that a stale scan is refused. The last
 * tests hold scanStream's fast pass against zlib's scan of the same stream. Content and stream
 * must move on together, since the helpers compare the one with the other.
 */
#include "rebuild/deflate_append.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rebuild/parallel_deflate.h"
#include "tests/rebuild/deflate_fixtures.h"

namespace pakmeld::rebuild {
namespace {

using testing::bitAt;
using testing::crcOf;
using testing::failingSource;
using testing::inflateAll;
using testing::mailText;
using testing::sinkInto;
using testing::sourceOf;

// How zlib is made to write a test stream: `head` with one setup, ended by `flush`,
// then `tail` finished with another.
struct Recipe {
    // Shown by SCOPED_TRACE when a check fails; it has no part in how the stream is made.
    const char* name;
    int headLevel = 6;
    int headStrategy = Z_DEFAULT_STRATEGY;
    int emptyBlocksFirst = 0;  // empty fixed blocks primed in front: 10 bits each
    // The flush decides the bit at which the tail starts. Z_BLOCK ends the block without going on
    // to a byte boundary, Z_PARTIAL_FLUSH adds an empty fixed block of 10 bits, and Z_SYNC_FLUSH
    // adds an empty stored block and so ends on a whole byte. Z_NO_FLUSH leaves zlib free to put
    // head and tail in one block.
    int flush = Z_BLOCK;
    // Level 0 makes zlib store the tail, which is how the recipes get a stored last block.
    int tailLevel = 6;
    int tailStrategy = Z_DEFAULT_STRATEGY;
};

// The streams both the round trip and the comparison of the inflaters' scans are
// made of: each kind of last block, at each bit offset, and a stream ended at once.
const Recipe kRecipes[] = {
    {.name = "dynamic, block flush"},
    {.name = "fixed, block flush", .headStrategy = Z_FIXED, .tailStrategy = Z_FIXED},
    {.name = "empty blocks primed, partial flush", .emptyBlocksFirst = 3, .flush = Z_PARTIAL_FLUSH},
    {.name = "sync flush, fixed tail", .flush = Z_SYNC_FLUSH, .tailStrategy = Z_FIXED},
    {.name = "stored tail after block flush", .flush = Z_BLOCK, .tailLevel = 0},
    {.name = "stored throughout", .headLevel = 0, .flush = Z_NO_FLUSH, .tailLevel = 0},
    {.name = "one primed block, stored tail", .emptyBlocksFirst = 1, .flush = Z_PARTIAL_FLUSH, .tailLevel = 0},
    {.name = "finished in one go", .flush = Z_NO_FLUSH},
};

// Head and tail are taken by value because zlib's next_in is set from a pointer to mutable
// characters. The EXPECT checks let the function go on, so a failing zlib call still returns some
// string and shows up as a test failure.
std::string makeStream(const Recipe& r, std::string head, std::string tail) {
    z_stream z{};
    // Negative window bits ask zlib for raw deflate with a 32 KiB window: no zlib header in front
    // and no Adler-32 behind, so bit 0 of the output is the first block's BFINAL bit, unless bits
    // are primed.
    EXPECT_EQ(deflateInit2(&z, r.headLevel, Z_DEFLATED, -15, 8, r.headStrategy), Z_OK);
    // The value 2 in 10 bits, lowest bit first, is 0, then 1 0, then seven zeros: BFINAL clear,
    // block type 01 (fixed codes), and the end-of-block code. One such block moves what follows by
    // 10 bits, which is 2 within a byte; three move it by 30 bits, which is 6 within a byte.
    for (int i = 0; i < r.emptyBlocksFirst; ++i) EXPECT_EQ(deflatePrime(&z, 10, 2), Z_OK);
    // deflateBound reckons with one plain deflate, so the 1024 bytes on top leave room for primed
    // blocks, the flush and the change of parameters. The output is not refilled later, so
    // everything must fit at once.
    std::string out(deflateBound(&z, head.size() + tail.size()) + 1024, '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    z.next_in = reinterpret_cast<Bytef*>(head.data());
    z.avail_in = static_cast<uInt>(head.size());
    EXPECT_EQ(deflate(&z, r.flush), Z_OK);
    // The new level and strategy are set only after the head has been taken in, so they apply to
    // the tail. Where a recipe uses the same values for both, this call changes nothing.
    EXPECT_EQ(deflateParams(&z, r.tailLevel, r.tailStrategy), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(tail.data());
    z.avail_in = static_cast<uInt>(tail.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // total_out counts what zlib really wrote; the rest of the buffer is still padding and would
    // read as trailing data in a scan.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The min keeps the subtraction from wrapping when the string is shorter than n; the whole string
// is then returned.
std::string lastBytes(const std::string& s, std::size_t n) { return s.substr(s.size() - std::min(n, s.size())); }

// Scans `stream`, checks what the scan found against what zlib wrote, and returns it.
DeflateScan checkedScan(const std::string& stream, const std::string& content, std::size_t piece = SIZE_MAX) {
    // With a small `piece` the source answers in short reads, so block headers and codes get split
    // between reads. The checks below must hold for any such size.
    const DeflateScan scan = scanDeflate(sourceOf(stream, piece));
    EXPECT_TRUE(scan.ok()) << static_cast<int>(scan.fault);
    EXPECT_EQ(scan.summary.uncompressedSize, content.size());
    EXPECT_EQ(scan.summary.crc, crcOf(content));
    EXPECT_EQ(scan.summary.compressedSize, stream.size());
    // Appended bytes may refer back into the old content, so the window has to be the last
    // kDeflateWindow bytes of it, or all of it when there are fewer.
    EXPECT_EQ(std::string(scan.window.begin(), scan.window.end()), lastBytes(content, kDeflateWindow));
    EXPECT_LT(scan.lastBlockBit, scan.endBit);
    // Together with the next check this puts the end in the stream's last byte. For a stream of 10
    // bytes, endBit may be 73 to 80: 80 when the last byte is full, 73 when only one of its bits
    // is used.
    EXPECT_LE(scan.endBit, stream.size() * 8);
    EXPECT_GT(scan.endBit + 8, stream.size() * 8);
    // A failed scan may give no usable bit position, so the stream is only indexed after a good
    // one.
    if (scan.ok()) {
        EXPECT_EQ(bitAt(stream, scan.lastBlockBit), 1) << "no BFINAL bit there";
    }
    return scan;
}

// Appends `more` and checks the result inflates to content + more; returns the new stream.
// Every piece of `out` between two starts of `segments` (and the piece before the
// first), followed by the empty final block, inflates on its own to its bytes of `whole`.
void expectSegmentsOnTheirOwn(const std::string& out, const std::vector<StreamSegment>& segments,
                              const std::string& whole) {
    // The subtraction of the final block's size below would wrap for a shorter output. A failed
    // ASSERT leaves this helper only, and the calling test goes on.
    ASSERT_GE(out.size(), kEmptyFinalBlock.size());
    // A bound is an uncompressed offset followed by a compressed one. The added {0, 0} makes the
    // old stream's bytes the first piece, so that n segments give n + 1 pieces to inflate.
    std::vector<StreamSegment> bounds{{0, 0}};
    bounds.insert(bounds.end(), segments.begin(), segments.end());
    // The last bound lies before the empty final block, so that this block is not part of the last
    // piece and is not added to it twice.
    bounds.push_back({whole.size(), out.size() - kEmptyFinalBlock.size()});
    const std::string ending(kEmptyFinalBlock.begin(), kEmptyFinalBlock.end());
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const StreamSegment from = bounds[i], to = bounds[i + 1];
        // Compressed offsets must grow strictly, but uncompressed ones may stay equal: when the
        // old stream holds no content, the first segment starts at uncompressed offset 0 too,
        // although the old stream's bits come before it.
        ASSERT_LT(from.compressedOffset, to.compressedOffset) << "segment " << i;
        ASSERT_LE(from.uncompressedOffset, to.uncompressedOffset) << "segment " << i;
        // Inflating a piece alone works only if it starts on a whole byte and none of its matches
        // reach back before its start. The blocks inside are not final, so the ending is added to
        // let the inflater finish.
        EXPECT_TRUE(inflateAll(out.substr(from.compressedOffset, to.compressedOffset - from.compressedOffset) +
                               ending) ==
                    whole.substr(from.uncompressedOffset, to.uncompressedOffset - from.uncompressedOffset))
            << "segment " << i;
    }
}

// `more` must not be empty, since an empty append gives an unchanged result without writing, and
// the checks below would fail. `piece` limits the reads of both sources, and `check`, when given,
// makes the append verify the old stream against it. The new stream is returned so that a caller
// can append to it again.
std::string checkedAppend(const std::string& stream, const DeflateScan& scan, const std::string& content,
                          const std::string& more, std::size_t piece = SIZE_MAX,
                          const OldStreamCheck* check = nullptr, const ParallelDeflateOptions& options = {}) {
    std::string out;
    const DeflateAppend result =
        appendDeflate(sourceOf(stream, piece), scan, sourceOf(more, piece), sinkInto(out), options, check);
    EXPECT_TRUE(result.ok()) << static_cast<int>(result.fault);
    EXPECT_FALSE(result.unchanged);
    EXPECT_EQ(result.summary.compressedSize, out.size());
    EXPECT_EQ(result.summary.uncompressedSize, content.size() + more.size());
    EXPECT_EQ(result.summary.crc, crcOf(content + more));
    EXPECT_EQ(inflateAll(out), content + more);
    // The continuation starts a segment where the old bytes end, whatever bit the old stream ended on.
    EXPECT_FALSE(result.segments.empty());
    // The expectation above does not stop the function, so front() needs its own guard against an
    // empty list.
    if (!result.segments.empty()) { EXPECT_EQ(result.segments.front().uncompressedOffset, content.size()); }
    expectSegmentsOnTheirOwn(out, result.segments, content + more);
    return out;
}

// Each recipe is run with 24 content sizes, because the bit at which a block starts or ends
// follows from what was compressed before it. The sets collect the offsets met, and the end of the
// test demands that all eight came up.
TEST(DeflateAppend, EveryLastBlockKindAndBitOffsetRoundTrips) {
    const std::string appends[] = {"x", lastBytes(mailText(3000, 9), 300), mailText(100000, 11)};
    std::set<int> storedFinal, compressedFinal, compressedEnd;
    for (const Recipe& r : kRecipes) {
        SCOPED_TRACE(r.name);
        for (unsigned i = 0; i < 24; ++i) {
            SCOPED_TRACE("variant " + std::to_string(i));
            const std::string head = mailText(300 + i * 1733, i);
            const std::string tail = mailText(40 + i * 97, i + 100);
            const std::string stream = makeStream(r, head, tail);
            const std::string content = head + tail;
            const DeflateScan scan = checkedScan(stream, content);
            // The failure has been reported by checkedScan already; going on would only index the
            // stream with positions that mean nothing.
            if (!scan.ok()) continue;
            // Read the kind of the last block from its header: BTYPE 00 is stored.
            const bool stored = bitAt(stream, scan.lastBlockBit + 1) == 0 && bitAt(stream, scan.lastBlockBit + 2) == 0;
            (stored ? storedFinal : compressedFinal).insert(static_cast<int>(scan.lastBlockBit % 8));
            // A stored block's data are whole bytes that start on a byte boundary, so it can only
            // end at bit 0 of a byte. Only compressed blocks can give the other end offsets, which
            // is why they alone are collected.
            if (stored) {
                EXPECT_EQ(scan.endBit % 8, 0u);
            } else {
                compressedEnd.insert(static_cast<int>(scan.endBit % 8));
            }
            for (const std::string& more : appends) checkedAppend(stream, scan, content, more);
            // In chunks on several threads, the first taking the old stream's last bits.
            checkedAppend(stream, scan, content, mailText(5 * 4096 + 17, i + 200), SIZE_MAX, nullptr,
                          {.chunkSize = 4096, .threads = 4});
        }
    }
    // Without these checks a change in the test text or in zlib's choice of blocks could leave
    // some bit offsets untried while the round trips still pass.
    const std::set<int> all{0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(storedFinal, all) << "BFINAL offsets of stored last blocks";
    EXPECT_EQ(compressedFinal, all) << "BFINAL offsets of compressed last blocks";
    EXPECT_EQ(compressedEnd, all) << "end offsets";
}

// Reads of 7 bytes for the scan and 5 for the append must give the same positions and the very
// same output as reads without a limit: where a read ends must not show in the stream.
TEST(DeflateAppend, SourcesThatDribbleGiveTheSameStream) {
    const Recipe r{.name = "dynamic, block flush"};
    const std::string head = mailText(70000, 3), tail = mailText(333, 4), more = mailText(5000, 5);
    const std::string stream = makeStream(r, head, tail);
    const DeflateScan whole = checkedScan(stream, head + tail);
    const DeflateScan dribbled = checkedScan(stream, head + tail, 7);
    EXPECT_EQ(dribbled.lastBlockBit, whole.lastBlockBit);
    EXPECT_EQ(dribbled.endBit, whole.endBit);
    EXPECT_EQ(checkedAppend(stream, dribbled, head + tail, more, 5), checkedAppend(stream, whole, head + tail, more));
}

// Large appends go on in segments of their own, one every kSegmentEvery bytes.
TEST(DeflateAppend, AppendedBytesGoInSegmentsOfTheirOwn) {
    const std::string content = mailText(60000, 12);
    const std::string stream = makeStream({.name = "dynamic"}, content, "");
    // Two full segments and 1000 bytes more: segments start at 0, kSegmentEvery and 2 *
    // kSegmentEvery after the old content, which makes the three expected below.
    const std::string more = mailText(2 * kSegmentEvery + 1000, 13);
    std::string out;
    const DeflateAppend result = appendDeflate(sourceOf(stream), checkedScan(stream, content), sourceOf(more),
                                               sinkInto(out), ParallelDeflateOptions{.chunkSize = 65536, .threads = 4});
    ASSERT_TRUE(result.ok());
    // This has to be an ASSERT, as the loop below indexes three segments.
    ASSERT_EQ(result.segments.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result.segments[i].uncompressedOffset, content.size() + i * kSegmentEvery) << i;
    }
    expectSegmentsOnTheirOwn(out, result.segments, content + more);
}

// The seed is fixed, so a failing case can be run again with the same bytes. Each byte is the low
// eight bits of a generator value, which leaves deflate next to nothing to match.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

// The cases vary what chunking depends on: the length of the append against the chunk size,
// threads, chunks in flight, the size of reads, and how much window the old stream offers. Each is
// run with both compressors, because they must agree on the content though not on the bytes.
TEST(DeflateAppend, ContinuationsInChunksInflateToTheOldBytesAndTheAppended) {
    constexpr std::size_t kChunk = 65536;
    const ParallelDeflateOptions inChunks{.chunkSize = kChunk, .threads = 4};
    struct Case {
        const char* name;
        std::string old;
        std::string more;
        ParallelDeflateOptions options;
        std::size_t piece = SIZE_MAX;  // largest read the sources answer
    };
    const Case cases[] = {
        {"one byte", mailText(70000, 1), "x", inChunks},
        {"fewer chunks than the threshold", mailText(70000, 2), mailText(3 * kChunk - 5, 3), inChunks},
        {"many chunks, few in flight", mailText(70000, 4), mailText(40 * kChunk + 123, 5),
         {.chunkSize = kChunk, .threads = 3, .maxInFlight = 2}},
        {"incompressible bytes", randomBytes(50000, 6), randomBytes(6 * kChunk + 9, 7), inChunks},
        {"chunks shorter than the window", mailText(70000, 8), mailText(200000, 9),
         {.chunkSize = 10000, .threads = 4}},
        {"sources answering in small reads", mailText(70000, 10), mailText(9 * kChunk + 7, 11), inChunks, 1000},
        {"old stream holding nothing: no window", "", mailText(8 * kChunk, 12), inChunks},
        {"old stream shorter than the window", mailText(900, 13), mailText(8 * kChunk, 14), inChunks},
        {"one thread", mailText(70000, 15), mailText(10 * kChunk, 16), {.chunkSize = kChunk, .threads = 1}},
    };
    for (const Case& c : cases) {
        for (const ChunkCompressor compressor : {ChunkCompressor::Zlib, ChunkCompressor::Fastest}) {
            SCOPED_TRACE(std::string(c.name) + (compressor == ChunkCompressor::Zlib ? ", zlib" : ", fastest"));
            ParallelDeflateOptions options = c.options;
            options.compressor = compressor;
            // Cutting the old content in half gives the stream at least two blocks when there is
            // content, so there is something before the last block to keep. An empty string gives
            // two empty halves, and zlib still writes a valid stream.
            const std::string stream = makeStream({.name = "dynamic, block flush"}, c.old.substr(0, c.old.size() / 2),
                                                  c.old.substr(c.old.size() / 2));
            const DeflateScan scan = checkedScan(stream, c.old);
            const std::string out = checkedAppend(stream, scan, c.old, c.more, c.piece, nullptr, options);
            // The old blocks are kept as they are, and the new stream ends as every stream written here.
            const auto kept = static_cast<std::size_t>(scan.lastBlockBit / 8);
            // Only the whole bytes before the BFINAL bit are compared: for bit 83 these are the
            // first 10. The byte that holds the bit may differ, since a block followed by others
            // cannot stay marked as final.
            EXPECT_EQ(out.compare(0, kept, stream, 0, kept), 0);
            const DeflateScan after = scanDeflate(sourceOf(out));
            // endOfWrittenStream knows nothing but the size, so this holds only while streams
            // written here end in the same fixed way. A change of the ending has to be made in
            // both places.
            EXPECT_EQ(after.lastBlockBit, endOfWrittenStream(out.size()).lastBlockBit);
            EXPECT_EQ(after.endBit, endOfWrittenStream(out.size()).endBit);
            // zlib's chunks, each primed with the window before it: within a block header
            // and a flush per chunk of one deflate stream.
            if (compressor != ChunkCompressor::Zlib) continue;
            const std::string single = checkedAppend(stream, scan, c.old, c.more, SIZE_MAX, nullptr, {.threads = 1});
            // The allowance is 128 bytes for each whole chunk and once more for the rest. For 40
            // chunks and 123 bytes that is 41 * 128 = 5248 bytes over the single stream. Chunks
            // that lost the window before them would be likely to go past it.
            EXPECT_LE(out.size(), single.size() + 128 * (c.more.size() / c.options.chunkSize + 1));
        }
    }
}

// From the second round on, the scan reads a stream that an append has written, so errors in the
// ending or in the bit positions would add up and show in a later round. The one-byte appends
// between large ones put the seams close together.
TEST(DeflateAppend, SixAppendsInARow) {
    std::string content = mailText(20000, 21);
    std::string stream = makeStream({.name = "fixed", .headStrategy = Z_FIXED}, content, "");
    const std::size_t sizes[] = {1, 70000, 2, 40000, 1, 999};
    for (std::size_t k = 0; k < std::size(sizes); ++k) {
        SCOPED_TRACE("append " + std::to_string(k + 1));
        const std::string more = mailText(sizes[k], 30 + static_cast<unsigned>(k));
        // The scan must be made anew in each round: the append has moved the last block, so the
        // earlier positions no longer fit.
        const DeflateScan scan = checkedScan(stream, content);
        stream = checkedAppend(stream, scan, content, more);
        content += more;
    }
    EXPECT_EQ(inflateAll(stream), content);
}

TEST(DeflateAppend, EmptyAppendLeavesTheMemberUnchanged) {
    const std::string content = mailText(5000, 1);
    const std::string stream = makeStream({.name = "dynamic"}, content, "");
    const DeflateScan scan = checkedScan(stream, content);
    bool oldRead = false, written = false;
    // The old source both notes that it was read and fails, and the sink notes any write. The
    // result must be good all the same, so an empty append has to be recognised before either of
    // them is used.
    const DeflateAppend result = appendDeflate(
        [&](std::span<std::uint8_t>) -> std::int64_t {
            oldRead = true;
            return -1;
        },
        scan, sourceOf(""), [&](std::span<const std::uint8_t>) { return written = true; });
    EXPECT_TRUE(result.ok());
    EXPECT_TRUE(result.unchanged);
    EXPECT_FALSE(oldRead);
    EXPECT_FALSE(written);
    // With nothing read, the summary can only come from the scan, and it still describes the old
    // content.
    EXPECT_EQ(result.summary.crc, crcOf(content));
    EXPECT_EQ(result.summary.uncompressedSize, content.size());
}

TEST(DeflateAppend, ScanFaults) {
    const std::string content = mailText(50000, 2);
    const std::string stream = makeStream({.name = "dynamic"}, content, "tail");
    struct Case {
        const char* name;
        ByteSource source;
        DeflateFault fault;
    };
    // Two of the inputs follow from their bits. 0xff starts with 1 and 1 1, a final block of the
    // reserved type 3. 0x78 starts with 0 and 0 0, a stored block, whose length is then read as
    // 0x039c with 0x0000 as its complement; these do not match, so a zlib header is refused as bad
    // data. The explicit lengths keep the literals' zero bytes.
    const Case cases[] = {
        {"read fails", failingSource(), DeflateFault::ReadFailed},
        {"empty", sourceOf(""), DeflateFault::Truncated},
        {"last byte missing", sourceOf(stream.substr(0, stream.size() - 1)), DeflateFault::Truncated},
        {"cut in the middle", sourceOf(stream.substr(0, stream.size() / 2)), DeflateFault::Truncated},
        {"reserved block type", sourceOf(std::string("\xff\xff\xff\xff", 4)), DeflateFault::BadData},
        {"byte after the end", sourceOf(stream + "Z"), DeflateFault::TrailingData},
        {"zlib wrapper, not raw", sourceOf(std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)), DeflateFault::BadData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scanDeflate(c.source).fault, c.fault);
    }
}

TEST(DeflateAppend, AppendFaults) {
    const std::string content = mailText(50000, 2);
    const std::string stream = makeStream({.name = "dynamic"}, content, "tail");
    const DeflateScan scan = checkedScan(stream, content + "tail");
    std::string other = stream;  // a stream whose last block is not where the scan says
    // Bits are counted from the lowest of each byte, so the mask clears just the BFINAL bit. All
    // other bytes stay equal, and the append has to notice the difference from that one bit.
    other[scan.lastBlockBit / 8] = static_cast<char>(other[scan.lastBlockBit / 8] & ~(1 << (scan.lastBlockBit % 8)));
    struct Case {
        const char* name;
        ByteSource oldStream;
        ByteSource appended;
        int sinkFailsAt;  // 0: never
        DeflateFault fault;
    };
    // Each case breaks one party only, the old stream, the appended bytes or the sink, so the
    // fault reported must name that party. The 200000 bytes give the sink something more to write
    // after its first call.
    const Case cases[] = {
        {"old stream read fails", failingSource(), sourceOf("more"), 0, DeflateFault::ReadFailed},
        {"old stream shorter than scanned", sourceOf(stream.substr(0, stream.size() - 3)), sourceOf("more"), 0,
         DeflateFault::Truncated},
        {"old stream is another one", sourceOf(other), sourceOf("more"), 0, DeflateFault::BadData},
        {"appended read fails", sourceOf(stream), failingSource(), 0, DeflateFault::ReadFailed},
        {"sink fails on the old bytes", sourceOf(stream), sourceOf("more"), 1, DeflateFault::WriteFailed},
        {"sink fails on the new bytes", sourceOf(stream), sourceOf(mailText(200000, 8)), 2, DeflateFault::WriteFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int writes = 0;
        // The counter is raised before it is compared, so it starts at 1 and a sinkFailsAt of 0
        // matches no call. Otherwise exactly the call of that number is refused.
        const DeflateAppend result = appendDeflate(c.oldStream, scan, c.appended, [&](std::span<const std::uint8_t>) {
            return ++writes != c.sinkFailsAt;
        });
        EXPECT_EQ(result.fault, c.fault);
        EXPECT_FALSE(result.unchanged);
    }
    // A scan that failed must not be used for an append. Its own fault is handed on, even though
    // both sources and the sink would work.
    DeflateScan failed = scan;
    failed.fault = DeflateFault::Truncated;
    EXPECT_EQ(appendDeflate(sourceOf(stream), failed, sourceOf("more"), [](auto) { return true; }).fault,
              DeflateFault::Truncated);
}

// What a scan record gives for a whole stream that inflates to `content`: the
// scan without its window, and the check an append then makes of the old stream.
struct Known {
    // Filled from known values and not by scanning, but in the form appendDeflate takes.
    DeflateScan scan;
    // Describes the old stream as it was when the values were recorded, so that the append can
    // tell whether they still fit.
    OldStreamCheck check;
};

// `lastBlockOffset` counts uncompressed bytes, while the positions in `end` count bits of the
// stream. It must not be greater than the content's size, or substr below throws.
Known knownFrom(const std::string& stream, const std::string& content, StreamEnd end, std::uint64_t lastBlockOffset) {
    Known k;
    k.scan.lastBlockBit = end.lastBlockBit;
    k.scan.endBit = end.endBit;
    k.scan.lastBlockOffset = lastBlockOffset;
    k.scan.summary = {.compressedSize = stream.size(), .uncompressedSize = content.size(), .crc = crcOf(content)};
    k.scan.window.assign(content.end() - static_cast<std::ptrdiff_t>(std::min(content.size(), kDeflateWindow)),
                         content.end());
    const auto at = static_cast<std::size_t>(lastBlockOffset);
    // Fewer than kDeflateWindow bytes may come before the last block, and then all of them are
    // taken. They are what the last block's matches can refer to, so with them that block can be
    // inflated without the ones before it.
    const std::size_t before = std::min(at, kDeflateWindow);
    // When the last block is empty, `at` equals the content's size: its CRC is then that of no
    // bytes, its size is 0, and beforeLastBlock holds the same bytes as the window.
    k.check = {.compressedCrc = crcOf(stream),
               .beforeLastBlock = {content.begin() + static_cast<std::ptrdiff_t>(at - before),
                                   content.begin() + static_cast<std::ptrdiff_t>(at)},
               .lastBlockCrc = crcOf(content.substr(at)),
               .lastBlockSize = content.size() - at};
    return k;
}

// A stream written here ends in a known way, so its size and content are enough to append to it.
// Three ways of writing the first stream are tried, and six appends follow on each, so the
// property must also survive the append itself.
TEST(DeflateAppend, StreamsWrittenHereAreAppendedToWithoutAScan) {
    struct Start {
        const char* name;
        std::function<std::string(const std::string&)> write;
        bool oneStream = false;  // as zlib alone would make it, but for the ending
    };
    const Start starts[] = {
        {"one deflate stream",
         [](const std::string& text) {
             std::string out;
             EXPECT_TRUE(parallelDeflate(sourceOf(text), sinkInto(out), {.threads = 1}).ok());
             return out;
         },
         true},
        {"deflated in chunks",
         [](const std::string& text) {
             std::string out;
             // The content is 4 * 65536 bytes, so chunks of 65536 give exactly four.
             EXPECT_EQ(parallelDeflate(sourceOf(text), sinkInto(out), {.chunkSize = 65536, .threads = 4}).chunks, 4u);
             return out;
         }},
        {"an append to another's stream",
         [](const std::string& text) {
             const std::string head = text.substr(0, 100000);
             const std::string stream = makeStream({.name = "dynamic"}, head, "");
             std::string out;
             EXPECT_TRUE(appendDeflate(sourceOf(stream), scanDeflate(sourceOf(stream)), sourceOf(text.substr(100000)),
                                       sinkInto(out))
                             .ok());
             return out;
         }},
    };
    for (const Start& start : starts) {
        SCOPED_TRACE(start.name);
        std::string content = mailText(4 * 65536, 51);
        std::string stream = start.write(content);
        ASSERT_EQ(inflateAll(stream), content);
        if (start.oneStream) {
            // The known ending costs a few bytes over a stream that zlib finishes itself.
            EXPECT_LE(stream.size(), makeStream({.name = "finished", .flush = Z_NO_FLUSH}, content, "").size() + 8);
        }
        const std::size_t sizes[] = {1, 70000, 2, 65536, 1, 999};
        for (std::size_t k = 0; k < std::size(sizes); ++k) {
            SCOPED_TRACE("append " + std::to_string(k + 1));
            // The scan is made only to confirm the positions worked out from the size; the append
            // below is given the known values instead.
            const StreamEnd end = endOfWrittenStream(stream.size());
            const DeflateScan scanned = scanDeflate(sourceOf(stream));
            EXPECT_EQ(scanned.lastBlockBit, end.lastBlockBit);
            EXPECT_EQ(scanned.endBit, end.endBit);
            // The last block is the empty one of the ending, so all of the content lies before it.
            EXPECT_EQ(scanned.lastBlockOffset, content.size());
            EXPECT_EQ(scanned.compressedCrc, crcOf(stream));

            const Known known = knownFrom(stream, content, end, content.size());
            const std::string more = mailText(sizes[k], 60 + static_cast<unsigned>(k));
            stream = checkedAppend(stream, known.scan, content, more, SIZE_MAX, &known.check);
            content += more;
        }
        EXPECT_EQ(inflateAll(stream), content);
    }
}

// The recorded values are changed one at a time, and the append must refuse each of them before it
// deflates any new bytes.
TEST(DeflateAppend, AnEarlierScanThatNoLongerFitsTheStreamIsFoundOut) {
    // Several blocks, the last one referring back into those before it.
    const std::string content = mailText(150000, 71);
    const std::string stream = makeStream({.name = "dynamic, block flush"}, content.substr(0, 140000),
                                          content.substr(140000));
    const DeflateScan scan = checkedScan(stream, content);
    // The search below starts one bit before the last block, which would wrap if that block were
    // the first.
    ASSERT_GT(scan.lastBlockBit, 0u);
    const Known fits = knownFrom(stream, content, {scan.lastBlockBit, scan.endBit}, scan.lastBlockOffset);
    // The unchanged values must be accepted first; otherwise the refusals below could have a cause
    // other than the field changed.
    checkedAppend(stream, fits.scan, content, "more", SIZE_MAX, &fits.check);

    // Another bit that is set before the last block: the BFINAL check alone would take it.
    std::uint64_t otherSetBit = scan.lastBlockBit - 1;
    while (bitAt(stream, otherSetBit) == 0) --otherSetBit;
    struct Case {
        const char* name;
        std::function<void(Known&)> change;
    };
    const Case cases[] = {
        {"compressed bytes changed", [](Known& k) { k.check.compressedCrc ^= 1; }},
        {"last block at another set bit", [&](Known& k) { k.scan.lastBlockBit = otherSetBit; }},
        {"end at another bit", [](Known& k) { k.scan.endBit -= 1; }},
        {"last block holds other bytes", [](Known& k) { k.check.lastBlockCrc ^= 1; }},
        {"last block holds more bytes", [](Known& k) { k.check.lastBlockSize += 1; }},
        {"other bytes before the last block",
         [](Known& k) { std::fill(k.check.beforeLastBlock.begin(), k.check.beforeLastBlock.end(), 'x'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh copy, so one change does not carry over into the next.
        Known k = fits;
        c.change(k);
        std::uint64_t written = 0;
        const DeflateAppend result = appendDeflate(sourceOf(stream), k.scan, sourceOf(mailText(100000, 72)),
                                                   [&](std::span<const std::uint8_t> b) {
                                                       written += b.size();
                                                       return true;
                                                   },
                                                   6, &k.check);
        EXPECT_EQ(result.fault, DeflateFault::BadData);
        // The bound leaves room for old bytes to reach the sink before the mismatch is found, so a
        // sink may hold part of a stream when this fault comes back. None of the 100000 appended
        // bytes may have been added to it.
        EXPECT_LE(written, stream.size()) << "appended bytes were deflated before the check";
    }
}

// Inflating and scanning in one pass must find the same positions as a scan alone, though one
// reads 999 bytes at a time and the other without that limit.
TEST(DeflateAppend, InflatingWithTheScanGivesEveryByte) {
    const std::string content = mailText(300000, 81);
    const std::string stream = makeStream({.name = "dynamic, block flush"}, content.substr(0, 200000),
                                          content.substr(200000));
    const DeflateScan alone = scanDeflate(sourceOf(stream));
    std::string out;
    const DeflateScan scan = inflateWithScan(sourceOf(stream, 999), sinkInto(out));
    EXPECT_TRUE(scan.ok());
    EXPECT_EQ(out, content);
    EXPECT_EQ(scan.lastBlockBit, alone.lastBlockBit);
    EXPECT_EQ(scan.endBit, alone.endBit);
    EXPECT_EQ(scan.lastBlockOffset, alone.lastBlockOffset);
    EXPECT_EQ(scan.compressedCrc, crcOf(stream));

    // Bytes after the end: the data is whole all the same; a sink that refuses stops it.
    out.clear();
    const DeflateScan trailing = inflateWithScan(sourceOf(stream + "junk"), sinkInto(out));
    // Of the faults, this one still comes with complete output and a valid CRC, so a caller who
    // only wants the data can tell it from a stream that broke off.
    EXPECT_EQ(trailing.fault, DeflateFault::TrailingData);
    EXPECT_EQ(out, content);
    EXPECT_EQ(trailing.summary.crc, crcOf(content));
    EXPECT_EQ(inflateWithScan(sourceOf(stream), [](auto) { return false; }).fault, DeflateFault::WriteFailed);
}

// The scan of one pass of the fastest inflater, with and without output, and of
// zlib's alone, against inflateWithScan's of the same stream.
TEST(DeflateAppend, TheScanOfEveryInflaterIsZlibsBlockByBlockScan) {
    struct Size {
        std::size_t head, tail;
    };
    // Small, and large enough that the last block's header lies past the first
    // slices of input, near their bounds too.
    const Size sizes[] = {{300, 40}, {9000, 700}, {2'000'000, 90'000}, {2'600'000, 17}};
    for (const Recipe& r : kRecipes) {
        SCOPED_TRACE(r.name);
        for (std::size_t v = 0; v < std::size(sizes); ++v) {
            // The shift adds 1733 bytes to the head and 97 to the tail and changes the seeds, so
            // that block bounds fall elsewhere for the same recipe and size.
            for (unsigned shift = 0; shift < 2; ++shift) {
                SCOPED_TRACE("size " + std::to_string(v) + ", variant " + std::to_string(shift));
                const std::string head = mailText(sizes[v].head + shift * 1733, static_cast<unsigned>(v * 7 + shift));
                const std::string tail = mailText(sizes[v].tail + shift * 97, static_cast<unsigned>(v * 7 + shift + 100));
                const std::string stream = makeStream(r, head, tail);
                std::string expected;
                // The reference for both inflaters below. It must succeed, or comparing with it
                // would prove nothing.
                const DeflateScan zlib = inflateWithScan(sourceOf(stream), sinkInto(expected));
                ASSERT_TRUE(zlib.ok());
                for (const Inflater inflater : {Inflater::Fastest, Inflater::Zlib}) {
                    for (const bool withOutput : {true, false}) {
                        SCOPED_TRACE(std::string(inflater == Inflater::Fastest ? "fastest" : "zlib") +
                                     (withOutput ? ", with output" : ", without"));
                        std::string out;
                        const ByteSink sink = sinkInto(out);
                        // scanStream takes a function that opens the stream, not a source, because
                        // it may have to read the stream a second time from the start. Without a
                        // sink it must still find the same CRC, size and window.
                        const DeflateScan scan = scanStream([&] { return sourceOf(stream, 70001); },
                                                            withOutput ? &sink : nullptr, inflater);
                        ASSERT_TRUE(scan.ok()) << static_cast<int>(scan.fault);
                        EXPECT_EQ(scan.lastBlockBit, zlib.lastBlockBit);
                        EXPECT_EQ(scan.endBit, zlib.endBit);
                        EXPECT_EQ(scan.lastBlockOffset, zlib.lastBlockOffset);
                        EXPECT_EQ(scan.summary.compressedSize, zlib.summary.compressedSize);
                        EXPECT_EQ(scan.summary.uncompressedSize, zlib.summary.uncompressedSize);
                        EXPECT_EQ(scan.summary.crc, zlib.summary.crc);
                        EXPECT_EQ(scan.compressedCrc, zlib.compressedCrc);
                        // EXPECT_TRUE on the comparison keeps a failure from printing a whole
                        // window, or megabytes of output in the next check.
                        EXPECT_TRUE(scan.window == zlib.window);
                        EXPECT_TRUE(out == (withOutput ? expected : std::string()));
                    }
                }
            }
        }
    }
}

// The fastest pass over `stream` places its last block where zlib's scan does,
// opening the stream `opens` times.
void expectPlacedAsZlibDoes(const std::string& stream, int opens) {
    const DeflateScan zlib = scanDeflate(sourceOf(stream));
    int opened = 0;
    const DeflateScan scan = scanStream(
        [&] {
            // Counting the openings shows how many passes were made, which the scan's result alone
            // does not tell.
            ++opened;
            return sourceOf(stream);
        },
        nullptr);
    ASSERT_TRUE(scan.ok());
    EXPECT_EQ(opened, opens);
    EXPECT_EQ(scan.lastBlockBit, zlib.lastBlockBit);
    EXPECT_EQ(scan.lastBlockOffset, zlib.lastBlockOffset);
    EXPECT_EQ(scan.endBit, zlib.endBit);
}

// ISA-L places a last block with a header of its own (dynamic codes, stored) in
// its one pass: the stream is opened once. One whose short fixed-code header
// begins and ends in one byte is scanned by zlib again, and placed all the same.
TEST(DeflateAppend, TheFastestInflaterPlacesTheLastBlockInItsOnePass) {
    // The number of openings expected below is that of ISA-L's pass, so without it the test has
    // nothing to measure.
    if (!fastInflaterBuiltIn()) GTEST_SKIP() << "ISA-L is not built in";
    const std::string head = mailText(1'500'000, 5);
    struct Case {
        const char* name;
        Recipe recipe;
        std::string tail;
    };
    const Case cases[] = {
        {.name = "dynamic last block", .recipe = {.name = "dynamic"}, .tail = mailText(60000, 6)},
        {.name = "stored last block", .recipe = {.name = "stored", .tailLevel = 0}, .tail = mailText(600, 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = makeStream(c.recipe, head, c.tail);
        expectPlacedAsZlibDoes(stream, 1);
    }
    // A fixed-code last block whose 3-bit header lies within one byte: ISA-L reads
    // it in one go, and zlib's pass on a second opening places it.
    int fallbacks = 0;
    for (unsigned i = 0; i < 16 && fallbacks == 0; ++i) {
        const std::string stream =
            makeStream({.name = "fixed tail", .tailStrategy = Z_FIXED}, head, mailText(30 + i, 8 + i));
        const DeflateScan zlib = scanDeflate(sourceOf(stream));
        // The header is BFINAL and two type bits. Starting at bit 5 of a byte it takes bits 5, 6
        // and 7 and still fits; starting at bit 6 its third bit falls into the next byte, so such
        // a stream is passed over.
        if (zlib.lastBlockBit % 8 > 5) continue;
        SCOPED_TRACE("fixed tail " + std::to_string(i));
        // One opening is for ISA-L's pass and the second for zlib's, which finds the block that
        // the first could not place.
        expectPlacedAsZlibDoes(stream, 2);
        ++fallbacks;
    }
    // Keeps the test from passing when no stream had such a header and the second pass was
    // therefore not tried.
    EXPECT_EQ(fallbacks, 1) << "no fixed-code header within one byte was made";
}

// Faults come out of the fastest pass as out of zlib's: bytes after the end (the
// output whole all the same), a stream cut short, bad data, a failed read, a
// sink that refuses.
TEST(DeflateAppend, TheFastestPassFailsAsZlibsDoes) {
    const std::string content = mailText(700000, 31);
    const std::string stream = makeStream({.name = "dynamic, block flush"}, content.substr(0, 500000),
                                          content.substr(500000));
    // The first block's type is the reserved one.
    std::string broken = stream;
    // Bits 1 and 2 of the first byte are the first block's type; setting both gives 3, the
    // reserved one, whatever the type was before.
    broken[0] = static_cast<char>(broken[0] | 0x06);
    struct Case {
        const char* name;
        // A function and not a source, so that the zlib pass and the fast one each read from a
        // source of their own, starting at the beginning.
        std::function<ByteSource()> open;
        bool refuse = false;
    };
    const Case cases[] = {
        {.name = "trailing data", .open = [&] { return sourceOf(stream + "junk"); }},
        {.name = "cut short", .open = [&] { return sourceOf(stream.substr(0, stream.size() - 9)); }},
        {.name = "bad data", .open = [&] { return sourceOf(broken); }},
        {.name = "failed read", .open = [] { return failingSource(); }},
        {.name = "refusing sink", .open = [&] { return sourceOf(stream); }, .refuse = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string zlibOut, fastOut;
        const ByteSink zlibSink = c.refuse ? ByteSink([](auto) { return false; }) : sinkInto(zlibOut);
        const ByteSink fastSink = c.refuse ? ByteSink([](auto) { return false; }) : sinkInto(fastOut);
        const DeflateScan zlib = inflateWithScan(c.open(), zlibSink);
        const DeflateScan fast = scanStream(c.open, &fastSink);
        EXPECT_EQ(fast.fault, zlib.fault);
        // Two passes that both succeeded would also agree, so the fault itself is demanded as
        // well.
        EXPECT_NE(fast.fault, DeflateFault::None);
        // Only here is the output known to be whole. For the other faults, how much reached the
        // sink before the stop may differ between the inflaters, so it is not compared.
        if (zlib.fault == DeflateFault::TrailingData) {
            EXPECT_TRUE(fastOut == content);
            EXPECT_EQ(fast.summary.crc, zlib.summary.crc);
            EXPECT_EQ(fast.summary.uncompressedSize, content.size());
        }
    }
}

}  // namespace
}  // namespace pakmeld::rebuild
