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
#pragma once

#include <cstdint>
#include <vector>

#include "ops/deflate_stream.h"

namespace pakmeld::ops {

inline constexpr std::size_t kDeflateWindow = 32768;

struct DeflateScan {
    DeflateFault fault = DeflateFault::None;
    // Bit offsets from the start of the stream, counting bits of a byte from the
    // least significant: the last block's BFINAL bit, and the first bit after its end.
    std::uint64_t lastBlockBit = 0;
    std::uint64_t endBit = 0;
    DeflateSummary summary;            // compressedSize is endBit rounded up to whole bytes
    std::vector<std::uint8_t> window;  // the last (at most kDeflateWindow) uncompressed bytes

    bool ok() const { return fault == DeflateFault::None; }
};

// One pass over a whole raw deflate stream, never holding more than a slice of it.
// Bytes after the end of the stream make it TrailingData: a member holds its
// stream and nothing else.
DeflateScan scanDeflate(const ByteSource& stream);

struct DeflateAppend {
    DeflateFault fault = DeflateFault::None;
    // Nothing was appended: the sink got no byte and the old member stands as it is.
    bool unchanged = false;
    DeflateSummary summary;  // of the whole new stream

    bool ok() const { return fault == DeflateFault::None; }
};

// Writes to `out` one raw deflate stream that inflates to the old stream's bytes
// followed by `appended`'s: the old compressed bytes up to the end of its last
// block with that block's BFINAL bit cleared, then the appended bytes deflated at
// `level` as a continuation of it. `oldStream` reads the stream that `scan`
// describes again from its start; only its first scan.summary.compressedSize bytes
// are read. When `appended` is empty nothing is read from `oldStream` and the
// result is `unchanged`. On a fault the sink may have taken part of the stream.
DeflateAppend appendDeflate(const ByteSource& oldStream, const DeflateScan& scan, const ByteSource& appended,
                            const ByteSink& out, int level = 6);

}  // namespace pakmeld::ops
