/*
 * Checks the plain inflaters and the CRC code against zlib. Each inflate test makes a stream with
 * deflated() or writtenHere(), then runs it through the four entries of kWays, so both inflaters
 * face the same streams on the calling thread and on a worker. The tests pin down the output and
 * its summary, the fault reported for a bad stream, source or sink, and how a throwing taker ends
 * the worker. The last test compares crcOf with zlib's crc32 on fixed pseudo-random bytes.
 */
#include "rebuild/plain_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "rebuild/crc32.h"
#include "rebuild/parallel_deflate.h"
#include "tests/rebuild/deflate_fixtures.h"

namespace pakmeld::rebuild {
namespace {

using testing::failingSource;
using testing::mailText;
using testing::sinkInto;
using testing::sourceOf;

// Each inflater, here and on a worker beside the taker of its output.
struct Way {
    // Goes into SCOPED_TRACE, so that a failure inside the loops tells which combination broke.
    const char* name;
    Inflater inflater;
    // True runs the inflater on a worker while the caller's thread takes the output.
    bool beside;

    // Source, sink and result have the same types on both paths, so a test body can be written
    // once and looped over kWays.
    PlainInflate operator()(const ByteSource& stream, const ByteSink& output) const {
        return beside ? inflatePlainBeside(stream, output, inflater) : inflatePlain(stream, output, inflater);
    }
};
// Add a new inflater or mode here and the tests that loop over this table cover it at once. Such
// tests expect the same result from each entry.
constexpr Way kWays[] = {{"fastest", Inflater::Fastest, false},
                         {"zlib", Inflater::Zlib, false},
                         {"fastest on a worker", Inflater::Fastest, true},
                         {"zlib on a worker", Inflater::Zlib, true}};

// Seeded, so a failing run can be repeated with the same bytes. The cast keeps the low eight bits
// of each generator value.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

// One raw stream of `data` as zlib writes it with these settings; `flushEvery`
// ends a block (sync flush, an empty stored block) after each such many bytes.
std::string deflated(const std::string& data, int level, int strategy = Z_DEFAULT_STRATEGY,
                     std::size_t flushEvery = 0) {
    // Negative window bits make zlib write raw deflate data, with neither the zlib header nor its
    // trailing checksum. The inflaters under test expect that form.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
    // deflateBound does not allow for extra flushes, so each piece gets 8 more bytes of room. For
    // 700000 bytes flushed every 1000, that is 8 * 701 = 5608 bytes. The room matters because the
    // loop never enlarges the buffer.
    std::string out(deflateBound(&z, data.size()) + 64 + (flushEvery ? 8 * (data.size() / flushEvery + 1) : 0), '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    std::size_t at = 0;
    // Runs at least once, so empty data still gets its Z_FINISH call and becomes a valid stream
    // instead of no bytes at all.
    do {
        const std::size_t n = flushEvery ? std::min(flushEvery, data.size() - at) : data.size() - at;
        // zlib's next_in is a non-const pointer by default, though deflate only reads through it.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
        z.avail_in = static_cast<uInt>(n);
        at += n;
        // Only the piece that reaches the end finishes the stream. With 2500 bytes and flushEvery
        // 1000 the pieces are 1000, 1000 and 500, and the third is the one sent with Z_FINISH.
        const int flush = at == data.size() ? Z_FINISH : Z_SYNC_FLUSH;
        EXPECT_EQ(deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    } while (at < data.size());
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A stream as the program writes its own: chunks on several threads, a sync
// flush, then the hand-made empty final block.
std::string writtenHere(const std::string& data) {
    std::string out;
    // A chunkSize of 65536 splits the 700000 bytes into several chunks, so the stream has joins
    // between separately deflated parts.
    const ParallelDeflate r = parallelDeflate(sourceOf(data), sinkInto(out), {.chunkSize = 65536, .threads = 3});
    EXPECT_TRUE(r.ok());
    return out;
}

// Covers the block types, flushes and joins a stream may contain, and sources that answer with
// less than was asked for.
TEST(PlainInflate, BothInflatersGiveTheBytesAndTheSummaryOfEveryKindOfStream) {
    struct Case {
        const char* name;
        std::string data;
        std::string stream;
        // A small value forces the inflater to go on across many short reads. With 1, codes and
        // headers that span bytes are split between reads.
        std::size_t piece = SIZE_MAX;  // largest read the source answers
    };
    const std::string mail = mailText(700000, 1);  // more than two of the inflaters' slices
    const std::string noise = randomBytes(300000, 2);
    const Case cases[] = {
        {"nothing", "", deflated("", 6)},
        {"one byte", "x", deflated("x", 6)},
        {"stored blocks only", mail, deflated(mail, 0)},
        {"fixed codes", mail, deflated(mail, 6, Z_FIXED)},
        {"dynamic codes, level 1", mail, deflated(mail, 1)},
        {"dynamic codes, level 9", mail, deflated(mail, 9)},
        {"incompressible bytes", noise, deflated(noise, 6)},
        {"a block ended every 1000 bytes", mail, deflated(mail, 6, Z_DEFAULT_STRATEGY, 1000)},
        {"written here on several threads", mail, writtenHere(mail)},
        {"read a byte at a time", mailText(20000, 3), deflated(mailText(20000, 3), 6), 1},
        {"read in odd pieces", mail, deflated(mail, 6), 4099},
    };
    for (const Case& c : cases) {
        for (const Way& way : kWays) {
            SCOPED_TRACE(std::string(c.name) + ", " + way.name);
            std::string out;
            // A new source for each way, since reading uses it up.
            const PlainInflate r = way(sourceOf(c.stream, c.piece), sinkInto(out));
            // Stops at the first fault, because output and summary mean little after one.
            ASSERT_TRUE(r.ok()) << static_cast<int>(r.fault);
            EXPECT_EQ(out, c.data);
            EXPECT_EQ(r.summary.uncompressedSize, c.data.size());
            EXPECT_EQ(r.summary.crc, testing::crcOf(c.data));
            // The count covers the stream to its last byte, final block included.
            EXPECT_EQ(r.summary.compressedSize, c.stream.size());
        }
    }
}

// The fault is part of the contract: both inflaters must report the same one for the same bytes,
// so that a caller need not know which of them ran.
TEST(PlainInflate, BothInflatersFindTheSameFaults) {
    const std::string content = mailText(400000, 4);
    const std::string stream = deflated(content, 6);
    struct Case {
        const char* name;
        std::string stream;
        DeflateFault fault;
    };
    // The byte strings are given explicit lengths because some contain zero bytes, at which a
    // plain C string would end. The trailing cases come in two sizes: one byte, and enough to go
    // beyond what was read along with the stream's end.
    const Case cases[] = {
        {"empty", "", DeflateFault::Truncated},
        {"last byte missing", stream.substr(0, stream.size() - 1), DeflateFault::Truncated},
        {"cut in the middle", stream.substr(0, stream.size() / 2), DeflateFault::Truncated},
        {"reserved block type", std::string("\xff\xff\xff\xff", 4), DeflateFault::BadData},
        {"zlib wrapper, not raw", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8), DeflateFault::BadData},
        {"a byte after the end", stream + "Z", DeflateFault::TrailingData},
        {"a slice of bytes after the end", stream + mailText(300000, 5), DeflateFault::TrailingData},
        {"a distance before the start", std::string("\x03\x02\x00", 3), DeflateFault::BadData},
    };
    for (const Case& c : cases) {
        for (const Way& way : kWays) {
            SCOPED_TRACE(std::string(c.name) + ", " + way.name);
            std::string out;
            const PlainInflate r = way(sourceOf(c.stream), sinkInto(out));
            EXPECT_EQ(r.fault, c.fault);
            // Trailing data is found only after the final block, so the output is complete by
            // then. compressedSize counts the stream alone, which lets a caller see where the
            // extra bytes begin.
            if (c.fault == DeflateFault::TrailingData) {
                // The stream itself came through whole.
                EXPECT_EQ(out, content);
                EXPECT_EQ(r.summary.compressedSize, stream.size());
            }
        }
    }
}

TEST(PlainInflate, AFailedReadOrARefusedWriteStopsIt) {
    const std::string stream = deflated(mailText(600000, 6), 6);
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        std::string out;
        EXPECT_EQ(way(failingSource(), sinkInto(out)).fault, DeflateFault::ReadFailed);

        // The source fails after its first slice.
        int calls = 0;
        // The first call passes on real data and each later one returns -1, so the failure arrives
        // when inflating is already under way.
        const ByteSource failsLater = [&, inner = sourceOf(stream)](std::span<std::uint8_t> into) -> std::int64_t {
            return ++calls == 1 ? inner(into) : -1;
        };
        EXPECT_EQ(way(failsLater, sinkInto(out)).fault, DeflateFault::ReadFailed);

        // No byte is taken after the refusal.
        int writes = 0;
        // Accepts the first piece and refuses the second. A count of exactly 2 afterwards proves
        // that the sink was not called again.
        const ByteSink refusesSecond = [&](std::span<const std::uint8_t>) { return ++writes < 2; };
        EXPECT_EQ(way(sourceOf(stream), refusesSecond).fault, DeflateFault::WriteFailed);
        EXPECT_EQ(writes, 2);
    }
}

// The taker's thread is the caller's: a taker that throws gets its exception back,
// once the worker has stopped.
TEST(PlainInflate, ATakerThatThrowsStopsTheWorker) {
    // The stream has to be much longer than what the worker can read before the first output is
    // taken. Otherwise it could finish before the exception stops it and the test would prove
    // nothing.
    const std::string stream = deflated(mailText(8000000, 8), 6);
    int reads = 0;
    // Small reads of at most 4096 bytes make the count a measure of how far the worker got.
    const ByteSource counted = [&, inner = sourceOf(stream, 4096)](std::span<std::uint8_t> into) {
        ++reads;
        return inner(into);
    };
    const ByteSink throws = [](std::span<const std::uint8_t>) -> bool { throw std::runtime_error("taker"); };
    EXPECT_THROW((void)inflatePlainBeside(counted, throws), std::runtime_error);
    // A plain int is enough here: inflatePlainBeside may leave by exception only after its worker
    // has stopped, so nothing else touches the counter by now.
    const int readsWhenStopped = reads;
    // Reading to the end takes at least stream.size() / 4096 calls, so a lower count shows that
    // the worker gave up early.
    EXPECT_LT(static_cast<std::size_t>(readsWhenStopped), stream.size() / 4096) << "the worker read on to the end";
}

// Short lengths at 16 different starts reach the unaligned heads and tails that a CRC working on
// wide blocks must treat apart from its main loop.
TEST(Crc32, MatchesZlibAtEveryLengthAndAlignmentAndWhenContinued) {
    const std::string data = randomBytes(5000, 7);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    for (std::size_t start = 0; start < 16; ++start) {
        // The end stays within the first 600 bytes: start 0 goes up to size 600, start 15 up to
        // 585. Size 0 must give the starting CRC back.
        for (std::size_t size = 0; size + start <= 600; ++size) {
            ASSERT_EQ(crcOf(0, bytes + start, size), crc32(0, bytes + start, static_cast<uInt>(size)))
                << "start " << start << ", size " << size;
        }
    }
    // Continued over any split, from any CRC reached so far.
    const auto whole = static_cast<std::uint32_t>(crc32(0, bytes, static_cast<uInt>(data.size())));
    // The first and last splits leave one side empty, and an empty part must not change the CRC.
    for (const std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                                    std::size_t{2047}, data.size()}) {
        EXPECT_EQ(crcOf(crcOf(0, bytes, split), bytes + split, data.size() - split), whole) << "split " << split;
    }
}

}  // namespace
}  // namespace pakmeld::rebuild
