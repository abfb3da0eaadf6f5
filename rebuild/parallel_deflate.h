// Compressing one stream into one raw deflate stream on all cores: chunks deflated
// side by side, each continuing from the one before, written out in order.
#pragma once

#include <cstddef>

#include "rebuild/deflate_stream.h"

namespace pakmeld::rebuild {

struct ParallelDeflateOptions {
    std::size_t chunkSize = std::size_t{1} << 20;
    unsigned threads = 0;         // 0: one per core
    std::size_t maxInFlight = 0;  // chunks read but not yet written; 0: twice the threads, at most 16
    // An input shorter than this many chunks, or a single thread, takes the plain one-stream path.
    std::size_t minChunks = 4;
    int level = 6;
};

struct ParallelDeflate {
    DeflateFault fault = DeflateFault::None;
    DeflateSummary summary;
    std::size_t chunks = 0;  // deflated separately; 1 when the plain path was taken

    bool ok() const { return fault == DeflateFault::None; }
};

// Deflates everything `input` yields into one raw deflate stream written to `out`
// in order. Each chunk is primed with the last 32 KiB of the chunk before it and
// ended with a sync flush, the last one followed by the empty final block of
// deflate_append.h (so an append to the stream needs no scan of it). The output
// inflates as one stream and is within a few bytes per chunk of what a single
// deflate makes.
// Memory stays below about (maxInFlight + 3) x 2 x chunkSize whatever the input's
// length (about 40 MB with 1 MiB chunks and 16 in flight): give a smaller maxInFlight
// when several members compress side by side. Both
// callbacks are called on the calling thread only. On a fault the sink may have
// taken part of the stream.
ParallelDeflate parallelDeflate(const ByteSource& input, const ByteSink& out,
                                const ParallelDeflateOptions& options = {});

}  // namespace pakmeld::rebuild
