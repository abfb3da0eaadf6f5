// Inflating a whole raw deflate stream where nothing but its bytes is wanted (no
// block boundaries to note for a later append): by ISA-L's inflater where the
// program was built with it, two to three times as fast as zlib's, else by zlib.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "rebuild/deflate_stream.h"

namespace pakmeld::rebuild {

enum class Inflater {
    Fastest,  // ISA-L when built in, else zlib
    Zlib,
};

// Whether Inflater::Fastest is other than zlib in this build.
bool fastInflaterBuiltIn();

struct PlainInflate {
    DeflateFault fault = DeflateFault::None;
    DeflateSummary summary;  // compressedSize counts the bytes up to the end of the stream

    bool ok() const { return fault == DeflateFault::None; }
};

// Hands every inflated byte of `stream` to `output` in order, with the summary of
// what passed. Bytes after the end of the stream make it TrailingData (the output
// and the summary are complete all the same); on other faults `output` may have
// taken part of the bytes. A refusal of `output` is WriteFailed. Both inflaters
// give the same bytes and the same fault for the same stream.
PlainInflate inflatePlain(const ByteSource& stream, const ByteSink& output, Inflater inflater = Inflater::Fastest);

// The same, inflating on a worker thread while `output` takes the bytes on this
// one, so that writing them runs beside inflating the next: `stream` is read on
// the worker, and nothing else may touch what it reads until this returns. A
// refusal of `output` stops the worker. Without a thread to be had, it all runs here.
PlainInflate inflatePlainBeside(const ByteSource& stream, const ByteSink& output,
                                Inflater inflater = Inflater::Fastest);

// Where the last block of a stream lies, counted as DeflateScan counts it
// (deflate_append.h): its BFINAL bit, and the uncompressed bytes before it.
struct LastBlockPlace {
    std::uint64_t lastBlockBit = 0;
    std::uint64_t lastBlockOffset = 0;
};

struct PlacingInflate {
    PlainInflate plain;
    std::uint64_t endBit = 0;           // the first bit after the stream's end
    std::uint32_t compressedCrc = 0;    // of the stream's own bytes
    std::vector<std::uint8_t> window;   // the last (at most kDeflateWindow) inflated bytes
    // Unset when the last block could not be placed exactly: ISA-L read its
    // header whole from the byte it begins in (a short fixed-code header), so
    // nothing of its state tells the header's first bit.
    std::optional<LastBlockPlace> place;
};

// inflatePlain by ISA-L that also places the stream's last block, for a later
// append: before each slice of input that may bring the last block's header,
// the inflater's state is kept; the slice that brings it is fed again from that
// state, in prefixes halved towards the shortest that brings the header's first
// bit, where ISA-L holds the header unread and its bit buffer tells where it
// begins. `output` may be null: the bytes are then only counted and checked.
// nullopt when ISA-L is not built in.
std::optional<PlacingInflate> inflatePlacingLastBlock(const ByteSource& stream, const ByteSink* output);

}  // namespace pakmeld::rebuild
