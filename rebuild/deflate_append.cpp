#include "rebuild/deflate_append.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "rebuild/zlib_streams.h"

namespace pakmeld::rebuild {

namespace {

constexpr std::size_t kSlice = 65536;

// inflate's data_type after a call: the unused bits of the last byte taken, and two flags.
constexpr int kUnusedBitsMask = 63;
constexpr int kInLastBlock = 64;
constexpr int kAtBlockBoundary = 128;

// Inflates raw deflate data as it is fed, noting the block boundaries on the way.
// It can also start inside a stream, at the first bit of a block, when it is given
// the uncompressed bytes before that block.
class BlockScanner {
public:
    // The low `skipBits` bits of the first byte fed belong to what lies before the
    // first block; `dictionary` is the uncompressed data before it.
    explicit BlockScanner(const ByteSink* output, int skipBits = 0, std::span<const std::uint8_t> dictionary = {})
        : output_(output), skipBits_(skipBits), out_(new std::uint8_t[kDeflateWindow + kSlice]) {
        scan_.lastBlockBit = static_cast<std::uint64_t>(skipBits);
        if (const DeflateFault f = inflater_.begin(); f != DeflateFault::None) {
            fail(f);
            return;
        }
        if (!dictionary.empty() &&
            inflateSetDictionary(&inflater_.z, dictionary.data(), static_cast<uInt>(dictionary.size())) != Z_OK) {
            fail(DeflateFault::BadData);
        }
    }

    // Takes the next bytes of the stream; false once the scan has failed.
    bool feed(std::span<const std::uint8_t> bytes) {
        if (!scan_.ok() || bytes.empty()) return scan_.ok();
        scan_.compressedCrc = crcOf(scan_.compressedCrc, bytes.data(), bytes.size());
        if (ended_) return fail(DeflateFault::TrailingData);
        z_stream& z = inflater_.z;
        if (!started_) {
            started_ = true;
            if (skipBits_ > 0) {
                // The first byte counts as taken, its skipped bits as used.
                if (inflatePrime(&z, 8 - skipBits_, bytes[0] >> skipBits_) != Z_OK) return fail(DeflateFault::BadData);
                taken_ = 1;
                bytes = bytes.subspan(1);
            }
        }
        z.next_in = const_cast<Bytef*>(bytes.data());  // inflate does not write through next_in
        z.avail_in = static_cast<uInt>(bytes.size());
        return run();
    }

    // After the last byte: the scan, or its fault.
    DeflateScan finish() {
        if (scan_.ok() && !ended_) {
            // The end of the last block may still lie in the bits inflate holds.
            inflater_.z.avail_in = 0;
            run();
        }
        if (scan_.ok() && !ended_) fail(DeflateFault::Truncated);
        if (ended_) {
            scan_.summary.compressedSize = (scan_.endBit + 7) / 8;
            scan_.window.assign(out_.get(), out_.get() + kept_);
        }
        return std::move(scan_);
    }

private:
    bool fail(DeflateFault fault) {
        if (scan_.ok()) scan_.fault = fault;
        return false;
    }

    // Inflates what was fed until the input runs dry or the stream ends.
    bool run() {
        z_stream& z = inflater_.z;
        while (!ended_) {
            const uInt availIn = z.avail_in;
            z.next_out = out_.get() + kept_;
            z.avail_out = static_cast<uInt>(kSlice);
            const int ret = inflate(&z, Z_BLOCK);
            taken_ += availIn - z.avail_in;
            const std::size_t produced = kSlice - z.avail_out;
            if (produced > 0) {
                const std::uint8_t* fresh = out_.get() + kept_;
                if (output_ != nullptr && !(*output_)({fresh, produced})) return fail(DeflateFault::WriteFailed);
                scan_.summary.crc = crcOf(scan_.summary.crc, fresh, produced);
                scan_.summary.uncompressedSize += produced;
                // The output keeps the last window's bytes in front of a fresh slice.
                const std::size_t have = kept_ + produced;
                kept_ = std::min(have, kDeflateWindow);
                std::memmove(out_.get(), out_.get() + (have - kept_), kept_);
            }
            if (ret == Z_MEM_ERROR) return fail(DeflateFault::NoMemory);
            if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return fail(DeflateFault::BadData);
            // Only a call that reached a boundary reports one, also when it took and gave nothing
            // (the end code lay in the bits in hand): so it is read after every call.
            if (ret != Z_STREAM_END && (z.data_type & kAtBlockBoundary) != 0) {
                const std::uint64_t bit = taken_ * 8 - static_cast<std::uint64_t>(z.data_type & kUnusedBitsMask);
                // A boundary outside the last block is where the next block, maybe the last, starts;
                // inside it, it is the end of the last block, one call before Z_STREAM_END.
                if ((z.data_type & kInLastBlock) != 0) {
                    scan_.endBit = bit;
                    sawLastBlockEnd_ = true;
                } else {
                    scan_.lastBlockBit = bit;
                    scan_.lastBlockOffset = scan_.summary.uncompressedSize;
                }
            }
            if (ret == Z_STREAM_END) {
                ended_ = true;
            } else if (ret == Z_BUF_ERROR) {
                // No progress with room for output: the input ran dry, or inflate is stuck in it.
                if (z.avail_in == 0) return true;
                return fail(DeflateFault::BadData);
            }
        }
        if (!sawLastBlockEnd_) return fail(DeflateFault::BadData);
        if (z.avail_in > 0) return fail(DeflateFault::TrailingData);
        return true;
    }

    const ByteSink* output_;
    int skipBits_;
    std::unique_ptr<std::uint8_t[]> out_;
    std::size_t kept_ = 0;
    InflateStream inflater_;
    DeflateScan scan_;
    std::uint64_t taken_ = 0;  // bytes inflate has taken from its input
    bool started_ = false;
    bool ended_ = false;
    bool sawLastBlockEnd_ = false;
};

DeflateScan scanFault(DeflateFault fault) {
    DeflateScan scan;
    scan.fault = fault;
    return scan;
}

DeflateScan scanAll(const ByteSource& stream, const ByteSink* output) {
    try {
        BlockScanner scanner(output);
        auto in = std::make_unique<std::uint8_t[]>(kSlice);
        while (true) {
            const std::int64_t n = stream({in.get(), kSlice});
            if (n < 0) return scanFault(DeflateFault::ReadFailed);
            if (n == 0) break;
            if (!scanner.feed({in.get(), static_cast<std::size_t>(n)})) break;
        }
        return scanner.finish();
    } catch (const std::bad_alloc&) {
        return scanFault(DeflateFault::NoMemory);
    }
}

}  // namespace

DeflateScan scanDeflate(const ByteSource& stream) {
    return scanAll(stream, nullptr);
}

DeflateScan inflateWithScan(const ByteSource& stream, const ByteSink& output) { return scanAll(stream, &output); }

DeflateScan scanStream(const StreamOpener& open, const ByteSink* output, Inflater inflater) {
    std::optional<PlacingInflate> placed;
    if (inflater == Inflater::Fastest) placed = inflatePlacingLastBlock(open(), output);
    if (!placed) return output != nullptr ? inflateWithScan(open(), *output) : scanDeflate(open());
    DeflateScan scan;
    scan.fault = placed->plain.fault;
    scan.summary = placed->plain.summary;
    scan.compressedCrc = placed->compressedCrc;
    scan.endBit = placed->endBit;
    scan.window = std::move(placed->window);
    if (!scan.ok()) return scan;  // on TrailingData the summary and the output are whole all the same
    if (placed->place) {
        scan.lastBlockBit = placed->place->lastBlockBit;
        scan.lastBlockOffset = placed->place->lastBlockOffset;
        return scan;
    }
    // zlib's pass finds the last block; it must read the stream as ISA-L did.
    DeflateScan again = scanDeflate(open());
    if (again.ok() && (again.summary.crc != scan.summary.crc ||
                       again.summary.uncompressedSize != scan.summary.uncompressedSize ||
                       again.compressedCrc != scan.compressedCrc || again.endBit != scan.endBit)) {
        again.fault = DeflateFault::BadData;
    }
    return again;
}

namespace {

DeflateAppend appendFault(DeflateFault fault) {
    DeflateAppend result;
    result.fault = fault;
    return result;
}

// Fills `into` as far as the source goes: the count, or -1 when a read failed.
std::int64_t fill(const ByteSource& source, std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        const std::int64_t n = source(into.subspan(got));
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

// Whether the old stream's bytes, as copied, are those `check` describes.
class CopyCheck {
public:
    CopyCheck(const DeflateScan& scan, const OldStreamCheck& check)
        : scan_(scan),
          check_(check),
          lastBlockByte_(scan.lastBlockBit / 8),
          lastBlock_(nullptr, static_cast<int>(scan.lastBlockBit % 8), check.beforeLastBlock) {}

    // Sees the bytes from `offset` on as they lie in the old stream.
    void see(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        crc_ = crcOf(crc_, bytes.data(), bytes.size());
        const std::uint64_t end = offset + bytes.size();
        if (end <= lastBlockByte_) return;
        const std::uint64_t from = std::max(offset, lastBlockByte_) - offset;
        (void)lastBlock_.feed(bytes.subspan(static_cast<std::size_t>(from)));  // a fault shows in passed()
    }

    bool passed() {
        if (crc_ != check_.compressedCrc) return false;
        const DeflateScan last = lastBlock_.finish();
        // The block at lastBlockBit is the last one and ends at endBit, holding exactly the last bytes.
        return last.ok() && last.lastBlockBit == scan_.lastBlockBit % 8 &&
               last.endBit == scan_.endBit - lastBlockByte_ * 8 && last.summary.uncompressedSize == check_.lastBlockSize &&
               last.summary.crc == check_.lastBlockCrc;
    }

private:
    const DeflateScan& scan_;
    const OldStreamCheck& check_;
    std::uint64_t lastBlockByte_;
    BlockScanner lastBlock_;
    std::uint32_t crc_ = 0;
};

// Copies the old stream's whole bytes with the last block's BFINAL bit cleared, and
// returns the partial byte after them in `tail` (its low endBit % 8 bits count).
DeflateFault copyOldStream(const ByteSource& oldStream, const DeflateScan& scan, const ByteSink& out,
                           std::uint8_t& tail, std::uint64_t& written, CopyCheck* check) {
    const std::uint64_t wholeBytes = scan.endBit / 8;
    const std::uint64_t toRead = scan.summary.compressedSize;
    const std::uint64_t finalByte = scan.lastBlockBit / 8;
    const auto finalMask = static_cast<std::uint8_t>(1u << (scan.lastBlockBit % 8));
    auto buffer = std::make_unique<std::uint8_t[]>(kSlice);
    std::uint64_t offset = 0;
    while (offset < toRead) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kSlice, toRead - offset));
        const std::int64_t n = oldStream({buffer.get(), want});
        if (n < 0) return DeflateFault::ReadFailed;
        if (n == 0) return DeflateFault::Truncated;
        const auto got = static_cast<std::size_t>(n);
        if (check != nullptr) check->see(offset, {buffer.get(), got});
        if (finalByte >= offset && finalByte < offset + got) {
            std::uint8_t& b = buffer[finalByte - offset];
            if ((b & finalMask) == 0) return DeflateFault::BadData;  // not the stream that was scanned
            b = static_cast<std::uint8_t>(b & ~finalMask);
        }
        const std::uint64_t wholeLeft = wholeBytes - std::min(offset, wholeBytes);
        const auto whole = static_cast<std::size_t>(std::min<std::uint64_t>(got, wholeLeft));
        if (whole > 0) {
            if (!out({buffer.get(), whole})) return DeflateFault::WriteFailed;
            written += whole;
        }
        if (whole < got) tail = buffer[whole];  // only the byte at wholeBytes lies past the whole ones
        offset += got;
    }
    if (check != nullptr && !check->passed()) return DeflateFault::BadData;
    return DeflateFault::None;
}

}  // namespace

namespace {

// The bytes that end the old stream's last bits on a byte boundary: those bits (the
// low `tailBits` of `tail`), an empty stored block that is not final (its three
// header bits are zero), padding, and its LEN and NLEN.
std::vector<std::uint8_t> alignment(int tailBits, std::uint8_t tail) {
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(tail & ((1u << tailBits) - 1))};
    if (tailBits + 3 > 8) bytes.push_back(0);
    bytes.insert(bytes.end(), {0x00, 0x00, 0xff, 0xff});
    return bytes;
}

// Deflates the appended bytes, of which `in` holds the first `n` (at least one), as
// the continuation of the stream that `scan` describes, after `tailBits` bits of
// `tail`; `result` counts the bytes already written. The continuation starts a
// segment (deflate_stream.h), refers to nothing before it and goes in segments of
// kSegmentEvery: so the appended texts unpack on their own, on every core.
DeflateAppend continueStream(const DeflateScan& scan, std::unique_ptr<std::uint8_t[]> in, std::int64_t n,
                             const ByteSource& appended, const ByteSink& out, const ParallelDeflateOptions& options,
                             std::uint8_t tail, DeflateAppend result) {
    const std::vector<std::uint8_t> aligned = alignment(static_cast<int>(scan.endBit % 8), tail);
    if (!out(aligned)) return appendFault(DeflateFault::WriteFailed);
    result.summary.compressedSize += aligned.size();
    const StreamSegment start{.uncompressedOffset = scan.summary.uncompressedSize,
                              .compressedOffset = result.summary.compressedSize};
    // The slice read ahead, then the rest.
    std::span<const std::uint8_t> readAhead(in.get(), static_cast<std::size_t>(n));
    const ByteSource rest = [&](std::span<std::uint8_t> into) -> std::int64_t {
        if (readAhead.empty()) return appended(into);
        const std::size_t count = std::min(into.size(), readAhead.size());
        std::copy_n(readAhead.begin(), count, into.begin());
        readAhead = readAhead.subspan(count);
        return static_cast<std::int64_t>(count);
    };
    std::vector<StreamSegment> later;
    const ParallelDeflate made = parallelDeflateInSegments(rest, kSegmentEvery, out, options, later);
    if (!made.ok()) return appendFault(made.fault);
    result.segments.push_back(start);
    for (const StreamSegment& s : later) {
        result.segments.push_back({.uncompressedOffset = start.uncompressedOffset + s.uncompressedOffset,
                                   .compressedOffset = start.compressedOffset + s.compressedOffset});
    }
    result.summary.compressedSize += made.summary.compressedSize;
    result.summary.uncompressedSize = scan.summary.uncompressedSize + made.summary.uncompressedSize;
    result.summary.crc = static_cast<std::uint32_t>(crc32_combine64(
        scan.summary.crc, made.summary.crc, static_cast<z_off64_t>(made.summary.uncompressedSize)));
    return result;
}

DeflateAppend unchangedAppend(const DeflateScan& scan) {
    DeflateAppend result;
    result.unchanged = true;
    result.summary = scan.summary;
    return result;
}

// What both appends do first: stop on the scan's fault, read the first slice of the
// appended bytes (an empty append must leave the old member untouched), then hand
// that slice and its length to `rest`. Running out of memory is a fault too.
template <typename Rest>
DeflateAppend withFirstSlice(const DeflateScan& scan, const ByteSource& appended, const Rest& rest) {
    if (!scan.ok()) return appendFault(scan.fault);
    try {
        auto in = std::make_unique<std::uint8_t[]>(kSlice);
        const std::int64_t n = fill(appended, {in.get(), kSlice});
        if (n < 0) return appendFault(DeflateFault::ReadFailed);
        if (n == 0) return unchangedAppend(scan);
        return rest(std::move(in), n);
    } catch (const std::bad_alloc&) {
        return appendFault(DeflateFault::NoMemory);
    }
}

}  // namespace

DeflateAppend appendDeflate(const ByteSource& oldStream, const DeflateScan& scan, const ByteSource& appended,
                            const ByteSink& out, const ParallelDeflateOptions& options, const OldStreamCheck* check) {
    return withFirstSlice(scan, appended, [&](std::unique_ptr<std::uint8_t[]> in, std::int64_t n) {
        DeflateAppend result;
        std::uint8_t tail = 0;
        std::unique_ptr<CopyCheck> copyCheck;
        if (check != nullptr) copyCheck = std::make_unique<CopyCheck>(scan, *check);
        if (const DeflateFault f = copyOldStream(oldStream, scan, out, tail, result.summary.compressedSize,
                                                 copyCheck.get());
            f != DeflateFault::None) {
            return appendFault(f);
        }
        return continueStream(scan, std::move(in), n, appended, out, options, tail, result);
    });
}

DeflateAppend appendDeflate(const ByteSource& oldStream, const DeflateScan& scan, const ByteSource& appended,
                            const ByteSink& out, int level, const OldStreamCheck* check) {
    return appendDeflate(oldStream, scan, appended, out, ParallelDeflateOptions{.level = level}, check);
}

DeflateAppend deflateContinuation(const DeflateScan& scan, const ByteSource& appended, const ByteSink& out,
                                  const ParallelDeflateOptions& options) {
    return withFirstSlice(scan, appended, [&](std::unique_ptr<std::uint8_t[]> in, std::int64_t n) {
        DeflateAppend result;
        // The old stream's whole bytes count in the new stream's size; its last
        // partial byte is the splice's to put into the first byte written here.
        result.summary.compressedSize = scan.endBit / 8;
        return continueStream(scan, std::move(in), n, appended, out, options, 0, result);
    });
}

DeflateAppend deflateContinuation(const DeflateScan& scan, const ByteSource& appended, const ByteSink& out,
                                  int level) {
    return deflateContinuation(scan, appended, out, ParallelDeflateOptions{.level = level});
}

bool lastBlockFits(const ByteSource& fromLastBlock, const DeflateScan& scan, const OldStreamCheck& check) {
    try {
        BlockScanner last(nullptr, static_cast<int>(scan.lastBlockBit % 8), check.beforeLastBlock);
        auto buffer = std::make_unique<std::uint8_t[]>(kSlice);
        const std::uint64_t lastBlockByte = scan.lastBlockBit / 8;
        if (scan.summary.compressedSize <= lastBlockByte) return false;
        for (std::uint64_t left = scan.summary.compressedSize - lastBlockByte; left > 0;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSlice));
            const std::int64_t n = fromLastBlock({buffer.get(), want});
            if (n <= 0) return false;
            if (!last.feed({buffer.get(), static_cast<std::size_t>(n)})) return false;
            left -= static_cast<std::uint64_t>(n);
        }
        const DeflateScan found = last.finish();
        return found.ok() && found.lastBlockBit == scan.lastBlockBit % 8 &&
               found.endBit == scan.endBit - lastBlockByte * 8 && found.summary.uncompressedSize == check.lastBlockSize &&
               found.summary.crc == check.lastBlockCrc;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace pakmeld::rebuild
