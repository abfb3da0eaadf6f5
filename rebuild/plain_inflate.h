// Inflating a whole raw deflate stream where nothing but its bytes is wanted (no
// block boundaries to note for a later append): by ISA-L's inflater where the
// program was built with it, two to three times as fast as zlib's, else by zlib.
#pragma once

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

}  // namespace pakmeld::rebuild
