/*
 * Deflates in-memory inputs through parallelDeflate and its segmented forms, then judges the
 * streams by inflating them again and comparing sizes and CRCs with the input. The fixtures turn
 * strings into byte sources and sinks, and several tests replace these with lambdas that count
 * calls, fail on a chosen call or mark segment ends. The expected chunk count shows which path
 * ran: 1 for the plain path, more for the chunked one. Later tests cover output that continues an
 * earlier stream and segments that inflate alone, where the test itself must add the stream's
 * beginning or its final block before inflating.
 */
#include "rebuild/parallel_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "rebuild/deflate_append.h"

#include "tests/rebuild/deflate_fixtures.h"

namespace pakmeld::rebuild {
namespace {

using testing::crcOf;
using testing::inflateAll;
using testing::mailText;
using testing::sinkInto;
using testing::sourceOf;

// Twice deflate's 32768-byte window, so a full chunk can supply the whole window for the next one.
constexpr std::size_t kChunk = 65536;

// The fixed seed gives the same bytes on every run, so a failure can be repeated; the cast keeps
// the low byte of each generated number.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

TEST(ParallelDeflate, OutputInflatesToTheInputOnEveryPath) {
    struct Case {
        const char* name;
        std::string input;
        ParallelDeflateOptions options;
        // Input size divided by chunk size, rounded up, when the chunked path is taken: 40 * 65536
        // + 123 bytes give 41. Below four chunks, or with one thread, 1 is expected: 3 * 65536 - 5
        // bytes would fill three chunks, so they go down the plain path.
        std::size_t chunks;
        // Small answers, such as 1000 bytes at a time, must not change the chunk count: the
        // deflate has to keep reading until a chunk is full, as a short read is not the end of
        // input.
        std::size_t piece = SIZE_MAX;  // largest read the source answers
    };
    const Case cases[] = {
        {"empty input", "", {.chunkSize = kChunk, .threads = 4}, 1},
        {"one byte", "x", {.chunkSize = kChunk, .threads = 4}, 1},
        {"fewer chunks than the threshold", mailText(3 * kChunk - 5, 1), {.chunkSize = kChunk, .threads = 4}, 1},
        {"exactly the threshold", mailText(4 * kChunk, 2), {.chunkSize = kChunk, .threads = 4}, 4},
        {"one byte past whole chunks", mailText(5 * kChunk + 1, 3), {.chunkSize = kChunk, .threads = 4}, 6},
        {"more chunks than may be in flight", mailText(40 * kChunk + 123, 4),
         {.chunkSize = kChunk, .threads = 3, .maxInFlight = 2}, 41},
        {"source answering in small reads", mailText(9 * kChunk + 7, 5), {.chunkSize = kChunk, .threads = 4}, 10,
         1000},
        {"chunks shorter than the window", mailText(200000, 6), {.chunkSize = 10000, .threads = 4}, 20},
        {"incompressible bytes", randomBytes(6 * kChunk, 7), {.chunkSize = kChunk, .threads = 4}, 6},
        // Chunks whose last blocks end at every bit of a byte.
        {"many short chunks", mailText(200 * 3001, 9), {.chunkSize = 3001, .threads = 4}, 200},
        {"one thread", mailText(10 * kChunk, 8), {.chunkSize = kChunk, .threads = 1}, 1},
    };
    for (const Case& c : cases) {
        for (const ChunkCompressor compressor : {ChunkCompressor::Zlib, ChunkCompressor::Fastest}) {
            SCOPED_TRACE(std::string(c.name) + (compressor == ChunkCompressor::Zlib ? ", zlib" : ", fastest"));
            ParallelDeflateOptions options = c.options;
            // Set on a copy, since the table's options are shared by both passes of the compressor
            // loop.
            options.compressor = compressor;
            std::string out;
            const ParallelDeflate result = parallelDeflate(sourceOf(c.input, c.piece), sinkInto(out), options);
            ASSERT_TRUE(result.ok()) << static_cast<int>(result.fault);
            EXPECT_EQ(result.chunks, c.chunks);
            EXPECT_EQ(result.summary.compressedSize, out.size());
            EXPECT_EQ(result.summary.uncompressedSize, c.input.size());
            EXPECT_EQ(result.summary.crc, crcOf(c.input));
            // This CRC is over the compressed bytes, whereas summary.crc is over the input.
            EXPECT_EQ(result.compressedCrc, crcOf(out));
            EXPECT_EQ(inflateAll(out), c.input);
            // One final block, the empty one at the end, as every stream written here ends.
            const DeflateScan scan = scanDeflate(sourceOf(out));
            ASSERT_TRUE(scan.ok());
            // Where a stream ends follows from its size alone, because the ending is the same for
            // all of them. An inflate would also accept a final block placed elsewhere, so the bit
            // positions are compared as well.
            EXPECT_EQ(scan.lastBlockBit, endOfWrittenStream(out.size()).lastBlockBit);
            EXPECT_EQ(scan.endBit, endOfWrittenStream(out.size()).endBit);
            // Where libdeflate is built in it takes every chunk of the chunked path; the plain path is zlib's.
            const bool fast = compressor == ChunkCompressor::Fastest && fastChunkCompressorBuiltIn() && c.chunks > 1;
            // A build without the fast compressor must report 0 even when Fastest was asked for,
            // and so must an input that took the plain path.
            EXPECT_EQ(result.fastChunks, fast ? c.chunks : 0);
        }
    }
}

// Only a view: the string has to outlive the span, so callers pass named strings and not
// temporaries.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A stream that zlib leaves open on a byte boundary: its blocks, none of them final.
std::string openStream(const std::string& content) {
    // Negative window bits select raw deflate with no zlib header or trailer, which is what lets
    // the blocks of another deflate follow directly.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, content.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The sync flush ends with an empty stored block, which brings the output to a byte boundary
    // without setting a final bit. The 64 bytes added to the bound leave room for that marker, and
    // one call is enough because all input and output space is supplied at once.
    EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    out.resize(z.total_out);
    deflateEnd(&z);  // Z_DATA_ERROR: never finished, on purpose
    return out;
}

// Here the output is not a stream by itself: it may refer back into the window and may start in
// the middle of a byte. It is therefore inflated only behind the bytes that came before it.
TEST(ParallelDeflate, PrimedOutputGoesOnFromAnEarlierStream) {
    const std::string head = mailText(50000, 20);
    const std::string headStream = openStream(head);
    // Deflate can refer back at most 32768 bytes, so the last 32768 of the 50000 are all that the
    // continuation can use.
    const std::string window = head.substr(head.size() - 32768);
    // An empty fixed block (BFINAL 0, BTYPE 01, the end code 0000000) takes a whole
    // byte and 2 bits of the next, which are pending.
    const std::string withBlock = headStream + '\x02';
    struct Case {
        const char* name;
        std::string before;  // the earlier stream's whole bytes
        // With pendingBits at 2, the earlier stream's last 2 bits are not in `before`. The
        // output's first byte has to begin with them, here the last two zeros of the end code, and
        // its own blocks start at the third bit.
        DeflatePriming priming;
        std::string input;
        ParallelDeflateOptions options;
    };
    // "tail" reaches the plain path by being short, even with four threads. With no input at all,
    // the pending bits and the ending still have to be written, or the earlier stream would stay
    // cut off within its block.
    const Case cases[] = {
        {"window, in chunks", headStream, {.window = bytesOf(window)}, mailText(9 * kChunk, 21),
         {.chunkSize = kChunk, .threads = 4}},
        {"window, plain path", headStream, {.window = bytesOf(window)}, mailText(9 * kChunk, 22),
         {.chunkSize = kChunk, .threads = 1}},
        {"pending bits, in chunks", withBlock, {.window = bytesOf(window), .pendingBits = 2},
         mailText(9 * kChunk, 23), {.chunkSize = kChunk, .threads = 4}},
        {"pending bits, plain path", withBlock, {.window = bytesOf(window), .pendingBits = 2}, "tail",
         {.chunkSize = kChunk, .threads = 4}},
        {"pending bits, nothing to deflate", withBlock, {.window = {}, .pendingBits = 2}, "",
         {.chunkSize = kChunk, .threads = 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        const ParallelDeflate result = parallelDeflate(sourceOf(c.input), sinkInto(out), c.options, c.priming);
        ASSERT_TRUE(result.ok()) << static_cast<int>(result.fault);
        EXPECT_EQ(result.summary.compressedSize, out.size());
        // Size and CRC cover only the new input; the 50000 bytes of the head are not counted in
        // them.
        EXPECT_EQ(result.summary.uncompressedSize, c.input.size());
        EXPECT_EQ(result.summary.crc, crcOf(c.input));
        EXPECT_EQ(result.compressedCrc, crcOf(out));
        EXPECT_EQ(inflateAll(c.before + out), head + c.input);
    }
}

// Pending bits must be from 0 to 7, as 8 would be a whole byte, and the window may hold at most
// 32768 bytes. Each case lies just outside one of these limits.
TEST(ParallelDeflate, PrimingOutOfRangeIsRefusedBeforeAnyRead) {
    const std::string tooLong(32769, 'x');
    const DeflatePriming cases[] = {
        {.window = {}, .pendingBits = 8},
        {.window = {}, .pendingBits = -1},
        {.window = bytesOf(tooLong)},
    };
    for (const DeflatePriming& priming : cases) {
        // The callbacks would succeed if called, so a fault found only after starting would show
        // in these flags.
        bool read = false, written = false;
        const ParallelDeflate result = parallelDeflate(
            [&](std::span<std::uint8_t>) -> std::int64_t {
                read = true;
                return 0;
            },
            [&](std::span<const std::uint8_t>) { return written = true; }, {.threads = 4}, priming);
        EXPECT_EQ(result.fault, DeflateFault::BadData);
        EXPECT_FALSE(read);
        EXPECT_FALSE(written);
    }
}

// Cutting the input into chunks may cost at most 0.5 percent over a single stream. The single
// thread takes the plain path and gives the size to compare with.
TEST(ParallelDeflate, SizeStaysCloseToOneStream) {
    const std::string text = mailText(6 << 20, 42);
    std::string parallel, single;
    const ParallelDeflate p = parallelDeflate(sourceOf(text), sinkInto(parallel),
                                              {.threads = 4, .compressor = ChunkCompressor::Zlib});
    const ParallelDeflate s = parallelDeflate(sourceOf(text), sinkInto(single), {.threads = 1});
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(s.ok());
    // This division rounds down while the chunk count rounds up, so the two agree only while 6 MiB
    // is a whole multiple of the default chunk size. A new default may need another text size.
    EXPECT_EQ(p.chunks, text.size() / ParallelDeflateOptions{}.chunkSize);
    EXPECT_EQ(inflateAll(parallel), text);
    EXPECT_LE(static_cast<double>(parallel.size()), 1.005 * static_cast<double>(single.size()));
}

TEST(ParallelDeflate, EachChunkRefersBackIntoTheOneBefore) {
    // Noise that only repeats: a chunk compresses well only through the window before it.
    const std::string block = randomBytes(16384, 3);
    std::string input;
    // 64 copies of 16384 bytes make 1 MiB, or 16 chunks, and each copy lies within window reach of
    // the one before.
    for (int i = 0; i < 64; ++i) input += block;
    std::string out;
    const ParallelDeflate result = parallelDeflate(
        sourceOf(input), sinkInto(out), {.chunkSize = kChunk, .threads = 4, .compressor = ChunkCompressor::Zlib});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.chunks, 16u);
    EXPECT_EQ(inflateAll(out), input);
    // Without the preceding window, each of the 16 chunks would have to carry the noise once,
    // about 262144 bytes in all. The limit of 32768 leaves room for one copy and the back
    // references.
    EXPECT_LT(out.size(), 2 * block.size());
}

TEST(ParallelDeflate, ReadsNoFurtherAheadThanTheChunksInFlight) {
    const std::string input = mailText(50 * kChunk, 10);
    const ByteSource whole = sourceOf(input);
    // Plain counters shared by the source and the sink, which relies on the two not being called
    // at the same time.
    std::size_t read = 0, writes = 0, furthest = 0;
    std::string out;
    const ParallelDeflate result = parallelDeflate(
        [&](std::span<std::uint8_t> into) {
            const std::int64_t n = whole(into);
            // A negative result means a failed read and would wrap to a huge size if added as it
            // is.
            read += static_cast<std::size_t>(std::max<std::int64_t>(n, 0));
            return n;
        },
        [&](std::span<const std::uint8_t> bytes) {
            ++writes;  // one write per chunk on this path
            // The chunk being written already counts as written. The inner min keeps the unsigned
            // difference from going below zero.
            furthest = std::max(furthest, read - std::min(read, writes * kChunk));
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return true;
        },
        {.chunkSize = kChunk, .threads = 4, .maxInFlight = 3});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(writes, 50u);
    // Three chunks in flight plus two more of allowance make 327680 bytes, a tenth of the input,
    // so reading everything first would fail here.
    EXPECT_LE(furthest, (3 + 2) * kChunk) << "input read beyond what was written";
    EXPECT_EQ(inflateAll(out), input);
}

TEST(ParallelDeflate, FaultsStopTheRun) {
    const std::string input = mailText(30 * kChunk, 9);
    struct Case {
        const char* name;
        // Calls are counted from 1, so 0 matches none of them. At 8192 bytes or less per read, 59
        // good reads give at most 483328 of the 1966080 input bytes, so the 60th fails well before
        // the end.
        int readFailsAt;  // 0: never
        int writeFailsAt;
        DeflateFault fault;
    };
    const Case cases[] = {
        {"first read fails", 1, 0, DeflateFault::ReadFailed},
        {"read fails with chunks in flight", 60, 0, DeflateFault::ReadFailed},
        {"first write fails", 0, 1, DeflateFault::WriteFailed},
        {"write fails with chunks in flight", 0, 5, DeflateFault::WriteFailed},
    };
    for (const unsigned threads : {1u, 4u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            int reads = 0, writes = 0;
            const ByteSource whole = sourceOf(input, 8192);
            const ParallelDeflate result = parallelDeflate(
                [&](std::span<std::uint8_t> into) { return ++reads == c.readFailsAt ? -1 : whole(into); },
                [&](std::span<const std::uint8_t>) { return ++writes != c.writeFailsAt; },
                {.chunkSize = kChunk, .threads = threads, .maxInFlight = 3});
            EXPECT_EQ(result.fault, c.fault);
        }
    }
}

// In segments of a fixed size, the output is still the one stream of the input, and
// each segment it names inflates on its own to its part of it.
TEST(ParallelDeflate, SegmentsOfAFixedSizeInflateOnTheirOwn) {
    // Not a multiple of the chunk size, so a segment's last chunk is a short one: 300000 bytes are
    // four chunks of 65536 and one of 37856.
    constexpr std::uint64_t kEvery = 300000;
    for (const std::size_t size : {std::size_t{1000}, std::size_t{kEvery}, std::size_t{3 * kEvery},
                                   std::size_t{3 * kEvery + 12345}}) {
        SCOPED_TRACE(size);
        const std::string input = mailText(size, 21);
        std::string stream;
        std::vector<StreamSegment> starts;
        const ParallelDeflate made = parallelDeflateInSegments(sourceOf(input, 7777), kEvery, sinkInto(stream),
                                                               {.chunkSize = kChunk, .threads = 4}, starts);
        ASSERT_TRUE(made.ok());
        EXPECT_EQ(inflateAll(stream), input);
        EXPECT_EQ(made.summary.uncompressedSize, input.size());
        EXPECT_EQ(made.summary.crc, crcOf(input));
        EXPECT_EQ(made.summary.compressedSize, stream.size());
        EXPECT_EQ(made.compressedCrc, crcOf(stream));
        // A start every kEvery bytes, none at the very end.
        ASSERT_EQ(starts.size(), (size - 1) / kEvery);
        // Adds the end of the data as a closing entry, so the loop checks the last segment like
        // the others. The empty final block is left out of it because the loop appends one to
        // every piece.
        starts.push_back({input.size(), stream.size() - kEmptyFinalBlock.size()});
        StreamSegment from;
        for (const StreamSegment& to : starts) {
            EXPECT_EQ(to.uncompressedOffset, std::min<std::uint64_t>(from.uncompressedOffset + kEvery, input.size()));
            std::string alone = stream.substr(from.compressedOffset, to.compressedOffset - from.compressedOffset);
            // An empty final block, so that the piece inflates as a complete stream. The length is
            // given because the second byte is zero and would otherwise end the string. It can
            // simply be appended since segments meet on byte boundaries.
            alone += std::string("\x03\0", 2);
            // A reference to bytes before the segment would have nothing to point at here, so this
            // also proves that the window is dropped at each start.
            EXPECT_EQ(inflateAll(alone),
                      input.substr(from.uncompressedOffset, to.uncompressedOffset - from.uncompressedOffset));
            from = to;
        }
    }
    // A read that fails past a segment's end fails the deflate.
    std::uint64_t given = 0;
    const std::string input = mailText(kEvery, 22);
    std::vector<StreamSegment> starts;
    std::string stream;
    const ByteSource failsAfter = [&](std::span<std::uint8_t> into) -> std::int64_t {
        // The input is exactly one segment long, so the error comes where a clean end of input
        // could also come. Returning -1 instead of 0 is all that tells them apart, and it must not
        // be taken for the end.
        if (given == input.size()) return -1;
        const auto n = std::min<std::size_t>(into.size(), input.size() - given);
        std::copy_n(input.data() + given, n, into.begin());
        given += n;
        return static_cast<std::int64_t>(n);
    };
    EXPECT_EQ(parallelDeflateInSegments(failsAfter, kEvery, sinkInto(stream), {.chunkSize = kChunk, .threads = 4},
                                        starts)
                  .fault,
              DeflateFault::ReadFailed);
}

// A run of segments that start with no byte of their own (copies in a deflate
// beside, one after another) runs in its turn behind the chunks before it, before
// the input goes on, not when the next bytes come; those refer to nothing before.
TEST(ParallelDeflate, ARunOfStartsWithoutBytesRunsBeforeTheInputGoesOn) {
    const std::string first = mailText(3 * kChunk + 100, 31), second = mailText(2 * kChunk + 7, 32);
    struct Case {
        const char* name;
        unsigned threads;
        std::size_t starts;
    };
    const Case cases[] = {
        {.name = "three starts, one thread", .threads = 1, .starts = 3},
        {.name = "six starts, four threads", .threads = 4, .starts = 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ByteSource before = sourceOf(first), after = sourceOf(second);
        bool firstDone = false, secondBegun = false, ended = false;
        std::size_t breaks = 0, ran = 0, ranBeforeSecond = 0;
        std::string stream;
        std::vector<std::uint64_t> ranAt;  // compressed bytes written when each start ran
        // A return of 0 ends the current segment, after which `next` decides whether another
        // follows. With three starts, the zero after `first` leads to start 1, two more zeros give
        // the empty segments of starts 1 and 2, and start 3 is followed by `second`.
        const ByteSource input = [&](std::span<std::uint8_t> into) -> std::int64_t {
            if (!firstDone) {
                const std::int64_t n = before(into);
                if (n != 0) return n;
                firstDone = true;
                return 0;
            }
            if (breaks < c.starts) return 0;
            if (!secondBegun) {
                secondBegun = true;
                // Taken at the first read past the run of starts: a start still waiting for later
                // bytes would leave this below c.starts.
                ranBeforeSecond = ran;
            }
            return after(into);
        };
        const SegmentBreaks next = [&]() -> std::optional<AtSegmentStart> {
            if (breaks == c.starts) {
                ended = true;
                return std::nullopt;
            }
            // Counts starts handed out, whereas `ran` counts those carried out. The returned
            // callable may run later, once the chunks before it are written, so the two can differ
            // in between.
            ++breaks;
            return [&] {
                ++ran;
                ranAt.push_back(stream.size());
                return true;
            };
        };
        const ParallelDeflate made = parallelDeflateSegmented(input, next, sinkInto(stream),
                                                              {.chunkSize = kChunk, .threads = c.threads, .maxInFlight = 1});
        ASSERT_TRUE(made.ok());
        EXPECT_TRUE(ended);
        EXPECT_EQ(ranBeforeSecond, c.starts);
        ASSERT_EQ(ranAt.size(), c.starts);
        // All starts must see the same stream size, as no compressed bytes belong between them.
        EXPECT_EQ(ranAt, std::vector<std::uint64_t>(c.starts, ranAt.front()));
        // The segmented form leaves its stream open, so the final block is added here, both for
        // the whole and for each half cut at the starts.
        const std::string ending(kEmptyFinalBlock.begin(), kEmptyFinalBlock.end());
        EXPECT_EQ(inflateAll(stream + ending), first + second);
        EXPECT_EQ(inflateAll(stream.substr(0, ranAt.front()) + ending), first);
        // Inflating the second half by itself shows that it refers to nothing in `first`, even
        // though the run of starts added no bytes between them.
        EXPECT_EQ(inflateAll(stream.substr(ranAt.front()) + ending), second);
        EXPECT_EQ(made.summary.uncompressedSize, first.size() + second.size());
        EXPECT_EQ(made.summary.crc, crcOf(first + second));
    }
}

}  // namespace
}  // namespace pakmeld::rebuild
