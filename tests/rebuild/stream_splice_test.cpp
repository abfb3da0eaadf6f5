// The one-pass append: the old stream's bytes spliced with a continuation made
// beforehand must be exactly the stream appendDeflate writes, with a CRC known in
// advance, and old bytes other than described must fail the read.
#include "rebuild/stream_splice.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "rebuild/deflate_append.h"
#include "rebuild/parallel_deflate.h"
#include "rebuild/zlib_streams.h"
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

// An old stream of `head` then `tail`, the tail in a block of its own kind.
struct OldKind {
    // The fields below have defaults, so a kind names just the settings in which it differs.
    const char* name;
    int level = 6;
    int strategy = Z_DEFAULT_STRATEGY;
    // How the block holding the head is ended. Z_BLOCK ends it without filling up the byte, so the
    // next block may begin at any bit.
    int flush = Z_BLOCK;
    // Level 0 puts the tail into stored blocks, whose data starts on a byte boundary. The old
    // stream then ends on a whole byte.
    int tailLevel = 6;
};

// Takes the strings by value because zlib wants non-const input pointers. The two parts get
// different seeds or content from the tests, and the last block is what an append has to build on.
std::string oldStream(const OldKind& k, std::string head, std::string tail) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, k.level, Z_DEFLATED, -15, 8, k.strategy), Z_OK);
    // The 1024 spare bytes leave room for the flush and the change of level, which deflateBound
    // does not count.
    std::string out(deflateBound(&z, head.size() + tail.size()) + 1024, '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    z.next_in = reinterpret_cast<Bytef*>(head.data());
    z.avail_in = static_cast<uInt>(head.size());
    EXPECT_EQ(deflate(&z, k.flush), Z_OK);
    // Comes after the head has been handed over and before the tail, so the new level applies to
    // the tail.
    EXPECT_EQ(deflateParams(&z, k.tailLevel, k.strategy), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(tail.data());
    z.avail_in = static_cast<uInt>(tail.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A splice needs only the compressed side of the scan: size, CRC, and where the last block starts
// and the stream ends. The size and CRC of the uncompressed data are left out.
SplicedOld splicedOldOf(const DeflateScan& scan) {
    return {.compressedSize = scan.summary.compressedSize,
            .compressedCrc = scan.compressedCrc,
            .lastBlockBit = scan.lastBlockBit,
            .endBit = scan.endBit};
}

// bytes keeps what was read before a failure, so a test can tell how much of the old stream was
// let through.
struct ReadAll {
    std::string bytes;
    bool failed = false;
};

// Reads `source` to its end in reads of `slice` bytes.
ReadAll readAll(const ByteSource& source, std::size_t slice) {
    ReadAll all;
    std::string buffer(slice, '\0');
    for (;;) {
        const std::int64_t n = source({reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()});
        if (n < 0) {
            all.failed = true;
            return all;
        }
        if (n == 0) return all;
        all.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

struct Continuation {
    std::string bytes;
    DeflateAppend result;
};

// Needs the scan of the old stream but not its bytes. That is what allows the continuation to be
// made before the old stream is read again.
Continuation continuationOf(const DeflateScan& scan, const std::string& more) {
    Continuation c;
    c.result = deflateContinuation(scan, sourceOf(more), sinkInto(c.bytes));
    EXPECT_TRUE(c.result.ok());
    return c;
}

// appendDeflate is the reference: the same old stream and the same added data go through both
// routes and must give equal bytes and summaries.
TEST(StreamSplice, SplicedStreamIsTheAppendByteForByteWithItsCrcKnownBefore) {
    const OldKind kinds[] = {
        {.name = "dynamic, block flush"},
        {.name = "fixed", .strategy = Z_FIXED},
        {.name = "partial flush", .flush = Z_PARTIAL_FLUSH},
        {.name = "stored tail", .tailLevel = 0},
        {.name = "stored throughout", .level = 0, .flush = Z_NO_FLUSH, .tailLevel = 0},
    };
    const std::string appends[] = {"x", mailText(3000, 3), mailText(150000, 4)};
    // Collects the bit within a byte at which the old streams end. The splice has to join at that
    // bit, so all eight positions must occur for the test to cover the join.
    std::set<int> tailBits;
    for (const OldKind& k : kinds) {
        SCOPED_TRACE(k.name);
        // Heads grow from 500 to 22621 bytes and tails from 60 to 1039, which moves the end of the
        // stream to different bits.
        for (unsigned i = 0; i < 12; ++i) {
            SCOPED_TRACE("variant " + std::to_string(i));
            const std::string head = mailText(500 + i * 2011, i);
            const std::string tail = mailText(60 + i * 89, i + 50);
            const std::string old = oldStream(k, head, tail);
            const DeflateScan scan = scanDeflate(sourceOf(old));
            ASSERT_TRUE(scan.ok());
            tailBits.insert(static_cast<int>(scan.endBit % 8));
            for (const std::string& more : appends) {
                SCOPED_TRACE(std::to_string(more.size()) + " bytes appended");
                std::string appended;
                const DeflateAppend whole = appendDeflate(sourceOf(old), scan, sourceOf(more), sinkInto(appended));
                ASSERT_TRUE(whole.ok());
                const Continuation c = continuationOf(scan, more);
                ASSERT_FALSE(c.bytes.empty());
                EXPECT_EQ(c.result.summary.compressedSize, whole.summary.compressedSize);
                EXPECT_EQ(c.result.summary.uncompressedSize, whole.summary.uncompressedSize);
                EXPECT_EQ(c.result.summary.crc, whole.summary.crc);
                // The continuation starts with the byte that the old end falls in. If the old
                // stream ends at bit 1003, its first 1003 / 8 = 125 bytes stay outside, and the
                // continuation supplies the rest from byte 125 on.
                EXPECT_EQ(c.bytes.size(), whole.summary.compressedSize - scan.endBit / 8);

                // The old stream arrives in pieces of up to 1000 bytes while the reader asks for
                // 1, 7 or 65536. The two rarely line up, so the join and the changed bit fall at
                // different places within a read.
                for (const std::size_t slice : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
                    // A fresh flag for each read, so that an earlier mismatch cannot be taken for
                    // this one's.
                    auto mismatch = std::make_shared<std::atomic<bool>>(false);
                    const ReadAll spliced =
                        readAll(splicedStream(sourceOf(old, 1000), sourceOf(c.bytes), splicedOldOf(scan), mismatch),
                                slice);
                    EXPECT_FALSE(spliced.failed);
                    EXPECT_FALSE(mismatch->load());
                    // Compared as a bool so that a failure does not print two binary streams.
                    EXPECT_TRUE(spliced.bytes == appended) << "read in slices of " << slice;
                }
                // The first byte of the continuation is passed apart from the rest, because it is
                // where old and new meet.
                const std::string rest = c.bytes.substr(1);
                // Works out the CRC of the whole new stream from the old CRC, the two bytes at the
                // join and the CRC of the rest. The new stream is not read for it, so the value
                // can be written down before the splice begins.
                EXPECT_EQ(splicedStreamCrc(splicedOldOf(scan), static_cast<std::uint8_t>(old.back()),
                                           static_cast<std::uint8_t>(c.bytes[0]), crcOf(rest), rest.size()),
                          crcOf(appended));
                // Equality with appendDeflate would not reveal a mistake both share, so the stream
                // is also inflated and compared with the content.
                EXPECT_EQ(inflateAll(appended), head + tail + more);
            }
        }
    }
    // If this fails, change the sizes or seeds above until each position occurs again. The splice
    // itself need not be wrong.
    EXPECT_EQ(tailBits, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7})) << "end offsets covered";
}

TEST(StreamSplice, ContinuationOfAStreamWrittenHereKeepsItsEnding) {
    const std::string content = mailText(200000, 21);
    std::string old;
    ASSERT_TRUE(parallelDeflate(sourceOf(content), sinkInto(old), {.chunkSize = 65536, .threads = 2}).ok());
    // Works from the length alone, because parallelDeflate always ends its streams in the same
    // way. The scan then confirms the position.
    const StreamEnd end = endOfWrittenStream(old.size());
    const DeflateScan scan = scanDeflate(sourceOf(old));
    ASSERT_EQ(scan.lastBlockBit, end.lastBlockBit);
    const std::string more = mailText(80000, 22);
    const Continuation c = continuationOf(scan, more);
    // An empty pointer for the mismatch flag is allowed when the caller does not want to know the
    // reason for a failure.
    const ReadAll spliced = readAll(splicedStream(sourceOf(old), sourceOf(c.bytes), splicedOldOf(scan), {}), 4096);
    ASSERT_FALSE(spliced.failed);
    EXPECT_EQ(inflateAll(spliced.bytes), content + more);
    // The spliced stream must end like a freshly written one. Its ending can then be found from
    // its length again, and it can be appended to once more.
    const StreamEnd next = endOfWrittenStream(spliced.bytes.size());
    const DeflateScan again = scanDeflate(sourceOf(spliced.bytes));
    EXPECT_EQ(again.lastBlockBit, next.lastBlockBit);
    EXPECT_EQ(again.endBit, next.endBit);
}

// The old stream is checked while it passes through, so some of it is out before an error is
// known. The read must fail before any byte of the continuation follows.
TEST(StreamSplice, OldBytesOtherThanDescribedFailTheReadBeforeTheirEnd) {
    const std::string head = mailText(120000, 31);
    const std::string old = oldStream({.name = "dynamic"}, head, mailText(3000, 32));
    const DeflateScan scan = scanDeflate(sourceOf(old));
    ASSERT_TRUE(scan.ok());
    const Continuation c = continuationOf(scan, mailText(5000, 33));
    // Looks backwards from the last block for a bit that is 0, which cannot be a set BFINAL bit.
    // The search ends at bit 0 at the latest: that is the BFINAL bit of the first block, and it is
    // clear because another block follows.
    std::uint64_t clearBit = scan.lastBlockBit - 1;
    while (bitAt(old, clearBit) != 0) --clearBit;
    struct Case {
        const char* name;
        std::function<void(SplicedOld&)> change;
        // Left empty, it stands for the real old stream.
        std::function<ByteSource()> oldSource;
        // True if the failure must be reported as old bytes that do not fit, false if the source
        // merely failed to read.
        bool mismatch = true;
        bool heldBack = true;  // the old stream's last bytes were never handed on
    };
    // Only the description is changed in most cases, while the old bytes stay right. A size one
    // too large comes out only when the source ends early, and by then the old bytes have been
    // passed on. That case therefore sets heldBack to false.
    const Case cases[] = {
        {.name = "other compressed bytes", .change = [](SplicedOld& o) { o.compressedCrc ^= 1; }, .oldSource = {}},
        {.name = "no BFINAL bit there", .change = [&](SplicedOld& o) { o.lastBlockBit = clearBit; }, .oldSource = {}},
        // Found only when it ends; the new stream still fails.
        {.name = "old member shorter",
         .change = [](SplicedOld& o) { o.compressedSize += 1; },
         .oldSource = {},
         .heldBack = false},
        {.name = "old member longer", .change = [](SplicedOld& o) { o.compressedSize -= 1; }, .oldSource = {}},
        {.name = "old member unreadable",
         .change = [](SplicedOld&) {},
         .oldSource = [] { return failingSource(); },
         .mismatch = false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SplicedOld described = splicedOldOf(scan);
        k.change(described);
        auto mismatch = std::make_shared<std::atomic<bool>>(false);
        const ReadAll spliced = readAll(
            splicedStream(k.oldSource ? k.oldSource() : sourceOf(old), sourceOf(c.bytes), described, mismatch), 4096);
        EXPECT_TRUE(spliced.failed);
        EXPECT_EQ(mismatch->load(), k.mismatch);
        // At most the whole bytes before the old end may have come through. One more would already
        // belong to the continuation.
        EXPECT_LE(spliced.bytes.size(), scan.endBit / 8) << "a continuation byte went on";
        if (k.heldBack) {
            EXPECT_LT(spliced.bytes.size(), scan.endBit / 8) << "the old stream went on whole";
        }
    }
}

// The CRC of the changed bytes follows from the old CRC, the length, the position and the mask,
// without reading the data. CRC-32 is linear: a flipped bit changes the result by an amount that
// depends on the bit and on how many bytes follow it.
TEST(StreamSplice, CrcOfBytesChangedInPlace) {
    std::string bytes = mailText(70000, 41);
    // The number of bytes after the change is what matters, so the positions run from the first
    // byte, with all others behind it, to the last, with none.
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, bytes.size() - 1}) {
        for (const std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0x5a}}) {
            SCOPED_TRACE(::testing::Message() << "byte " << at << " mask " << int{mask});
            std::string changed = bytes;
            changed[at] = static_cast<char>(changed[at] ^ mask);
            EXPECT_EQ(crcWithByteFlipped(crcOf(bytes), bytes.size(), at, mask), crcOf(changed));
        }
    }
}

// The last block can be checked without inflating the whole stream, given the bytes just before
// it. Its matches may refer back to them.
TEST(StreamSplice, LastBlockIsCheckedFromItsOwnBytes) {
    const std::string content = mailText(150000, 51);
    const std::string old = oldStream({.name = "dynamic"}, content.substr(0, 140000), content.substr(140000));
    const DeflateScan scan = scanDeflate(sourceOf(old));
    ASSERT_TRUE(scan.ok());
    // There must be data before the last block, or the case that changes those bytes would have
    // nothing to change.
    ASSERT_GT(scan.lastBlockBit, 0u);
    const std::string lastBytes = content.substr(scan.lastBlockOffset);
    // Deflate matches reach back no further than the window, so more bytes are never needed. Near
    // the start of the data there may be fewer.
    const std::size_t before = std::min<std::size_t>(scan.lastBlockOffset, kDeflateWindow);
    const OldStreamCheck fits{.compressedCrc = scan.compressedCrc,
                              .beforeLastBlock = std::vector<std::uint8_t>(
                                  content.begin() + static_cast<std::ptrdiff_t>(scan.lastBlockOffset - before),
                                  content.begin() + static_cast<std::ptrdiff_t>(scan.lastBlockOffset)),
                              .lastBlockCrc = crcOf(lastBytes),
                              .lastBlockSize = lastBytes.size()};
    // Starts at the byte that holds the block's first bit. For bit 1003 that is byte 125, whose
    // lowest three bits still belong to the block before. A lambda, because each check uses up its
    // source.
    const auto fromLastBlock = [&] { return sourceOf(old.substr(scan.lastBlockBit / 8)); };
    EXPECT_TRUE(lastBlockFits(fromLastBlock(), scan, fits));

    struct Case {
        const char* name;
        std::function<void(DeflateScan&, OldStreamCheck&)> change;
    };
    // The first two cases give a wrong description of the right block, the third expects its end
    // one bit early. In the last one the preceding bytes keep their number but not their values,
    // so matches that reach back copy the wrong data and the block's CRC no longer fits.
    const Case cases[] = {
        {"other bytes in the last block", [](DeflateScan&, OldStreamCheck& c) { c.lastBlockCrc ^= 1; }},
        {"more bytes in the last block", [](DeflateScan&, OldStreamCheck& c) { c.lastBlockSize += 1; }},
        {"end at another bit", [](DeflateScan& s, OldStreamCheck&) { s.endBit -= 1; }},
        {"other bytes before it",
         [](DeflateScan&, OldStreamCheck& c) { std::fill(c.beforeLastBlock.begin(), c.beforeLastBlock.end(), 'x'); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DeflateScan s = scan;
        OldStreamCheck c = fits;
        k.change(s, c);
        EXPECT_FALSE(lastBlockFits(fromLastBlock(), s, c));
    }
}

}  // namespace
}  // namespace pakmeld::rebuild
