// The new stream of an appended-to member, made while the archive is written: the
// old member's compressed bytes read straight from the old archive, then the
// continuation that deflateContinuation made (deflate_append.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "rebuild/deflate_stream.h"
#include "rebuild/direct_copy.h"

namespace pakmeld::rebuild {

// The old stream as the splice takes it, from an earlier scan or scan record.
struct SplicedOld {
    std::uint64_t compressedSize = 0;  // all of its bytes are read, to check them whole
    std::uint32_t compressedCrc = 0;   // what those bytes must give
    std::uint64_t lastBlockBit = 0;    // its last block's BFINAL bit: set, and cleared in the copy
    std::uint64_t endBit = 0;          // the first bit after its last block
};

// Whether a splice found the old bytes other than described. Shared between the
// reader, which sets it, and whoever wrote the archive, who then knows that the
// failure was the old member's and not the system's.
using SpliceMismatch = std::shared_ptr<std::atomic<bool>>;

// Yields the new stream: the old stream's bytes up to the end of its last block with
// that block's BFINAL bit cleared, its last partial byte merged into the first byte
// of `continuation`, then the rest of `continuation`. A read fails (-1, with
// `mismatch` set) once the old bytes turn out to be other than `old` describes (their
// CRC, their length, the BFINAL bit), which is found before the last old byte is
// handed on (an old member that ends early, when it ends); no continuation byte
// follows then. A failing source fails the read too.
//
// With `copied`, the first copied.length bytes of the old stream (at most up to
// its last block's BFINAL byte) are announced to copied.copy, which copies them
// from the old archive's file into the archive, and yielded as placeholders;
// `oldStream` then starts after them, and the CRC of the old bytes goes on from
// that of the copy.
struct OldBytesCopied {
    std::shared_ptr<DirectCopy> copy;
    int fd = -1;               // the old archive's file, open until the copy was made
    std::uint64_t offset = 0;  // of the old stream's first byte in it
    std::uint64_t length = 0;
};
ByteSource splicedStream(ByteSource oldStream, ByteSource continuation, const SplicedOld& old,
                         SpliceMismatch mismatch, std::optional<OldBytesCopied> copied = std::nullopt);

// The CRC-32 of the bytes splicedStream yields, known before they are made: from
// `old`, its last byte (when endBit % 8 is not 0, else unused), the continuation's
// first byte and the CRC-32 of its `restSize` bytes after the first.
std::uint32_t splicedStreamCrc(const SplicedOld& old, std::uint8_t oldLastByte, std::uint8_t continuationFirst,
                               std::uint32_t restCrc, std::uint64_t restSize);

// What splicedStreamCrc needs of a continuation, taken as its bytes go by.
struct ContinuationTail {
    std::optional<std::uint8_t> first;
    std::uint32_t restCrc = 0;   // of the bytes after the first
    std::uint64_t restSize = 0;

    void see(std::span<const std::uint8_t> bytes);
};

}  // namespace pakmeld::rebuild
