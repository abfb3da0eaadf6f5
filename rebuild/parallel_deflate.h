// Compressing one stream into one raw deflate stream on all cores: chunks deflated
// side by side, each continuing from the one before, written out in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "rebuild/deflate_stream.h"

namespace pakmeld::rebuild {

// The chunk size for `length` bytes on `threads` threads: `most` for a long input,
// smaller ones for a short input, about one per thread, so that it too keeps every
// core busy (a deflate takes as long as its slowest chunk). Never below 32 KiB:
// each chunk costs the compression a few bytes, and its priming.
std::size_t chunkSizeFor(std::uint64_t length, unsigned threads, std::size_t most);

enum class ChunkCompressor {
    // libdeflate where it is built in (each chunk alone, about twice zlib's speed at
    // the same level and size), else zlib; zlib also for a chunk that carries an
    // earlier stream's pending bits
    Fastest,
    Zlib,  // every chunk primed with the 32 KiB before it
};

// Whether ChunkCompressor::Fastest is other than zlib in this build.
bool fastChunkCompressorBuiltIn();

struct ParallelDeflateOptions {
    std::size_t chunkSize = std::size_t{256} << 10;
    unsigned threads = 0;  // 0: one per core
    // Chunks read but not yet written; 0: four per thread, at most kDefaultMaxInFlight.
    // Small chunks and many of them keep every core busy when some chunks take longer.
    std::size_t maxInFlight = 0;
    // An input shorter than this many chunks, or a single thread, takes the plain one-stream path.
    std::size_t minChunks = 4;
    int level = 6;
    ChunkCompressor compressor = ChunkCompressor::Fastest;

    static constexpr std::size_t kDefaultMaxInFlight = 64;
};

// Where the deflated bytes go on from when they continue an earlier stream: its
// last window, and the bits of its last byte that are already written.
struct DeflatePriming {
    std::span<const std::uint8_t> window;  // the (at most kDeflateWindow) uncompressed bytes before
    int pendingBits = 0;                   // 0 to 7
    std::uint8_t pendingValue = 0;         // those bits, the first in the least significant
};

struct ParallelDeflate {
    DeflateFault fault = DeflateFault::None;
    DeflateSummary summary;
    std::uint32_t compressedCrc = 0;  // CRC-32 of the bytes handed to the sink
    std::size_t chunks = 0;           // deflated separately; 1 when the plain path was taken
    std::size_t fastChunks = 0;       // of them, compressed by libdeflate

    bool ok() const { return fault == DeflateFault::None; }
};

// Deflates everything `input` yields into one raw deflate stream written to `out`
// in order. Each chunk is primed with the 32 KiB before it (by zlib; libdeflate
// compresses it alone) and ended with a sync flush, the last one followed by the
// empty final block of deflate_append.h (so an append to the stream needs no scan
// of it). The output inflates as one stream and is within a few bytes per chunk of
// what a single deflate makes by zlib's chunks; libdeflate's, alone, come within
// about 1 % of it on mail (below it at 256 KiB), but lose more on bytes that
// repeat from one chunk into the next, which they cannot refer back to.
// With `priming`, the output goes on from an earlier stream instead of starting
// one: its first byte carries the earlier stream's pending bits, and the first
// chunk may refer back into the earlier stream's window. The CRCs and the sizes
// of the result count the new bytes only.
// In chunks, the CRCs are computed on the worker threads. Memory stays below about
// (maxInFlight + 3) x 2 x chunkSize + threads x 700 KiB (300 KiB with zlib's chunks)
// whatever the input's length (about 44 MB with the defaults and 15 threads; for
// text, whose output is a third of its input, about 34 MB): give a smaller
// maxInFlight when several streams compress side by side. Both callbacks are called on the calling thread only. On
// a fault the sink may have taken part of the stream.
ParallelDeflate parallelDeflate(const ByteSource& input, const ByteSink& out,
                                const ParallelDeflateOptions& options = {}, const DeflatePriming& priming = {});

// Runs on the calling thread where a segment of a segmented deflate starts: after
// every byte before it went to the sink, before any after it. False stops the
// deflate (WriteFailed).
using AtSegmentStart = std::function<bool()>;
// Asked on the calling thread each time the input's source gave 0: nullopt where
// the input ends, else what runs where the next segment starts.
using SegmentBreaks = std::function<std::optional<AtSegmentStart>()>;

// As parallelDeflate without priming, but in segments: where the source gives 0
// and `breaks` tells of a next segment, the stream goes on with a chunk that refers
// to nothing before it. It is left on a byte boundary without its final block,
// which the caller adds after whatever else it puts at the end. Always in chunks,
// also on one thread; the summary counts the bytes deflated.
ParallelDeflate parallelDeflateSegmented(const ByteSource& input, const SegmentBreaks& breaks, const ByteSink& out,
                                         const ParallelDeflateOptions& options = {});

// Segments of this many bytes let a large file written here unpack on every core;
// each costs the compression a few hundred bytes.
inline constexpr std::uint64_t kSegmentEvery = std::uint64_t{4} << 20;

// As parallelDeflate, in segments of `every` bytes (the last may be shorter), whose
// starts after the first go into `starts`.
ParallelDeflate parallelDeflateInSegments(const ByteSource& input, std::uint64_t every, const ByteSink& out,
                                          const ParallelDeflateOptions& options, std::vector<StreamSegment>& starts);

}  // namespace pakmeld::rebuild
