// Appending bytes to an existing raw deflate stream without recompressing it: a
// scan that finds where its last block starts and ends, and the append itself.
//
// Use in a rebuild, for a deflated, unencrypted member i of the old archive `src`:
//   zip_file_t* f = zip_fopen_index(src, i, ZIP_FL_COMPRESSED);  // raw deflate bytes
//   DeflateScan scan = scanDeflate(source over f);
//   check scan.ok(), scan.summary.uncompressedSize / crc against zip_stat's size / crc
//   and scan.summary.compressedSize against its comp_size; on any mismatch compress
//   the whole member instead. Then reopen the member the same way and call
//   appendDeflate(source over the reopened f, scan, source over the appended bytes, sink).
// A scan that was made earlier (while the member was unpacked, or by whoever wrote
// the stream) takes the place of scanDeflate when an OldStreamCheck goes with it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "rebuild/deflate_stream.h"
#include "rebuild/parallel_deflate.h"
#include "rebuild/plain_inflate.h"

namespace pakmeld::rebuild {

struct DeflateScan {
    DeflateFault fault = DeflateFault::None;
    // Bit offsets from the start of the stream, counting bits of a byte from the
    // least significant: the last block's BFINAL bit, and the first bit after its end.
    std::uint64_t lastBlockBit = 0;
    std::uint64_t endBit = 0;
    std::uint64_t lastBlockOffset = 0;  // uncompressed bytes before the last block
    DeflateSummary summary;             // compressedSize is endBit rounded up to whole bytes
    std::uint32_t compressedCrc = 0;    // CRC-32 of the stream's own (compressed) bytes
    std::vector<std::uint8_t> window;   // the last (at most kDeflateWindow) uncompressed bytes

    bool ok() const { return fault == DeflateFault::None; }
};

// One pass over a whole raw deflate stream, never holding more than a slice of it.
// Bytes after the end of the stream make it TrailingData: a member holds its
// stream and nothing else.
DeflateScan scanDeflate(const ByteSource& stream);

// The same pass, also handing every inflated byte to `output` in order: unpacking
// a member and scanning it at once. On TrailingData the output and the summary are
// complete all the same (the stream ended before the data did); on other faults
// `output` may have taken part of the bytes. A refusal of `output` is WriteFailed.
DeflateScan inflateWithScan(const ByteSource& stream, const ByteSink& output);

// Gives the stream from its start, each time it is called.
using StreamOpener = std::function<ByteSource()>;

// The scan of inflateWithScan (of scanDeflate, with `output` null) in one pass of
// the fastest inflater built in: ISA-L, where it is, inflates the stream and
// places its last block on the way (inflatePlacingLastBlock). The rare stream
// whose last block it can't place is scanned once more by zlib, without output,
// from a second `open`. Inflater::Zlib takes zlib's pass alone. Either way the
// scan, the output and the faults are those of inflateWithScan.
DeflateScan scanStream(const StreamOpener& open, const ByteSink* output, Inflater inflater = Inflater::Fastest);

// Every stream written here (by appendDeflate and parallelDeflate) ends the same
// way: a sync flush after the last data, then an empty final block of fixed codes
// written by hand (BFINAL 1, BTYPE 01, the end-of-block code 0000000, padding).
// Its last block and its end lie at known bits, so the next append needs no scan.
inline constexpr std::array<std::uint8_t, 2> kEmptyFinalBlock{0x03, 0x00};

struct StreamEnd {
    std::uint64_t lastBlockBit = 0;
    std::uint64_t endBit = 0;
};

// Where the last block of a stream of `compressedSize` (at least 2) bytes written
// here starts and ends.
inline StreamEnd endOfWrittenStream(std::uint64_t compressedSize) {
    const std::uint64_t lastBlockBit = (compressedSize - kEmptyFinalBlock.size()) * 8;
    return {lastBlockBit, lastBlockBit + 10};
}

struct DeflateAppend {
    DeflateFault fault = DeflateFault::None;
    // Nothing was appended: the sink got no byte and the old member stands as it is.
    bool unchanged = false;
    DeflateSummary summary;  // of the whole new stream
    // Where the new stream's segments start from the old stream's end on, the
    // continuation's first block the first of them (deflate_stream.h).
    std::vector<StreamSegment> segments;

    bool ok() const { return fault == DeflateFault::None; }
};

// What an append checks of an old stream that it knows from an earlier scan
// rather than from scanning it now, so that a scan that no longer fits the stream
// is found out before anything is deflated: the CRC of its bytes, and the last
// block, inflated on its own from scan.lastBlockBit, must hold exactly the bytes
// that the old stream's uncompressed data holds from scan.lastBlockOffset on.
struct OldStreamCheck {
    std::uint32_t compressedCrc = 0;
    std::vector<std::uint8_t> beforeLastBlock;  // the (at most kDeflateWindow) uncompressed bytes before the last block
    std::uint32_t lastBlockCrc = 0;             // of the uncompressed bytes from lastBlockOffset to the end
    std::uint64_t lastBlockSize = 0;
};

// Writes to `out` one raw deflate stream that inflates to the old stream's bytes
// followed by `appended`'s: the old compressed bytes up to the end of its last
// block with that block's BFINAL bit cleared, an empty stored block that ends it
// on a byte boundary, then the appended bytes deflated in segments with `options`
// (on all cores, in chunks; parallelDeflateInSegments), ended as every stream
// written here. The continuation refers to nothing before it, so it is a segment.
// `oldStream` reads the stream that `scan` describes again from its start; only
// its first scan.summary.compressedSize bytes are read. With `check`,
// a stream that fails it is BadData, found before any appended byte is deflated.
// When `appended` is empty nothing is read from `oldStream` and the result is
// `unchanged`. Both callbacks are called on the calling thread only. On a fault
// the sink may have taken part of the stream.
DeflateAppend appendDeflate(const ByteSource& oldStream, const DeflateScan& scan, const ByteSource& appended,
                            const ByteSink& out, const ParallelDeflateOptions& options,
                            const OldStreamCheck* check = nullptr);

// The same with parallelDeflate's default options at `level`.
DeflateAppend appendDeflate(const ByteSource& oldStream, const DeflateScan& scan, const ByteSource& appended,
                            const ByteSink& out, int level = 6, const OldStreamCheck* check = nullptr);

// The same continuation without the old stream's bytes, for a writer that copies
// those itself as the new member is written (zip_precompressed.h): `out` takes only
// the bytes that follow the old stream's endBit / 8 whole bytes. The first of them
// holds zeros in its low endBit % 8 bits, where the old stream's last partial byte
// goes. The summary is the whole new stream's, its compressed size included. The
// appended bytes are deflated as appendDeflate deflates them, with `options`.
DeflateAppend deflateContinuation(const DeflateScan& scan, const ByteSource& appended, const ByteSink& out,
                                  const ParallelDeflateOptions& options);

// The same with parallelDeflate's default options at `level`.
DeflateAppend deflateContinuation(const DeflateScan& scan, const ByteSource& appended, const ByteSink& out,
                                  int level = 6);

// Whether the last block of the stream that `scan` describes is the one `check`
// describes (see OldStreamCheck), read from `fromLastBlock`, which yields the
// stream's bytes from scan.lastBlockBit / 8 to its end.
bool lastBlockFits(const ByteSource& fromLastBlock, const DeflateScan& scan, const OldStreamCheck& check);

}  // namespace pakmeld::rebuild
