#include "ops/deflate_append.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace pakmeld::ops {

namespace {

constexpr std::size_t kSlice = 65536;

// inflate's data_type after a call: the unused bits of the last byte taken, and two flags.
constexpr int kUnusedBitsMask = 63;
constexpr int kInLastBlock = 64;
constexpr int kAtBlockBoundary = 128;

struct InflateStream {
    z_stream z{};
    bool live = false;
    ~InflateStream() {
        if (live) inflateEnd(&z);  // its result says nothing about our data
    }
};

struct DeflateStream {
    z_stream z{};
    bool live = false;
    ~DeflateStream() {
        if (live) deflateEnd(&z);  // Z_DATA_ERROR here only means the stream was left unfinished
    }
};

std::uint32_t crcOf(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    // crc32 takes a uInt length: feed large spans in slices.
    while (size > 0) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        crc = static_cast<std::uint32_t>(crc32(crc, data, n));
        data += n;
        size -= n;
    }
    return crc;
}

DeflateScan scanFault(DeflateFault fault) {
    DeflateScan scan;
    scan.fault = fault;
    return scan;
}

DeflateScan scanStream(const ByteSource& stream) {
    auto in = std::make_unique<std::uint8_t[]>(kSlice);
    // The output keeps the last window's bytes in front of a fresh slice.
    auto out = std::make_unique<std::uint8_t[]>(kDeflateWindow + kSlice);
    std::size_t kept = 0;

    InflateStream inflater;
    const int init = inflateInit2(&inflater.z, -15);
    if (init != Z_OK) return scanFault(init == Z_MEM_ERROR ? DeflateFault::NoMemory : DeflateFault::BadData);
    inflater.live = true;
    z_stream& z = inflater.z;

    DeflateScan scan;
    std::uint64_t taken = 0;  // bytes inflate has taken from its input
    bool inputEnded = false;
    bool sawLastBlockEnd = false;
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
        if (z.avail_in == 0 && !inputEnded) {
            const std::int64_t n = stream({in.get(), kSlice});
            if (n < 0) return scanFault(DeflateFault::ReadFailed);
            inputEnded = n == 0;
            z.next_in = in.get();
            z.avail_in = static_cast<uInt>(n);
        }
        const uInt availIn = z.avail_in;
        z.next_out = out.get() + kept;
        z.avail_out = static_cast<uInt>(kSlice);
        ret = inflate(&z, Z_BLOCK);
        taken += availIn - z.avail_in;
        const std::size_t produced = kSlice - z.avail_out;
        scan.summary.crc = crcOf(scan.summary.crc, out.get() + kept, produced);
        scan.summary.uncompressedSize += produced;
        const std::size_t have = kept + produced;
        kept = std::min(have, kDeflateWindow);
        std::memmove(out.get(), out.get() + (have - kept), kept);

        if (ret == Z_BUF_ERROR) {
            // No progress, with output room given: the input ran dry.
            if (z.avail_in > 0) return scanFault(DeflateFault::BadData);
            if (inputEnded) return scanFault(DeflateFault::Truncated);
            continue;
        }
        if (ret == Z_MEM_ERROR) return scanFault(DeflateFault::NoMemory);
        if (ret != Z_OK && ret != Z_STREAM_END) return scanFault(DeflateFault::BadData);
        if (ret == Z_OK && (z.data_type & kAtBlockBoundary) != 0) {
            const std::uint64_t bit = taken * 8 - static_cast<std::uint64_t>(z.data_type & kUnusedBitsMask);
            // A boundary outside the last block is where the next block, maybe the last, starts;
            // inside it, it is the end of the last block, one call before Z_STREAM_END.
            if ((z.data_type & kInLastBlock) != 0) {
                scan.endBit = bit;
                sawLastBlockEnd = true;
            } else {
                scan.lastBlockBit = bit;
            }
        }
    }
    if (!sawLastBlockEnd) return scanFault(DeflateFault::BadData);

    if (z.avail_in > 0) return scanFault(DeflateFault::TrailingData);
    if (!inputEnded) {
        const std::int64_t n = stream({in.get(), kSlice});
        if (n < 0) return scanFault(DeflateFault::ReadFailed);
        if (n > 0) return scanFault(DeflateFault::TrailingData);
    }
    scan.summary.compressedSize = (scan.endBit + 7) / 8;
    scan.window.assign(out.get(), out.get() + kept);
    return scan;
}

}  // namespace

DeflateScan scanDeflate(const ByteSource& stream) {
    try {
        return scanStream(stream);
    } catch (const std::bad_alloc&) {
        return scanFault(DeflateFault::NoMemory);
    }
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

// Copies the old stream's whole bytes with the last block's BFINAL bit cleared, and
// returns the partial byte after them in `tail` (its low endBit % 8 bits count).
DeflateFault copyOldStream(const ByteSource& oldStream, const DeflateScan& scan, const ByteSink& out,
                           std::uint8_t& tail, std::uint64_t& written) {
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
    return DeflateFault::None;
}

}  // namespace

DeflateAppend appendDeflate(const ByteSource& oldStream, const DeflateScan& scan, const ByteSource& appended,
                            const ByteSink& out, int level) {
    if (!scan.ok()) return appendFault(scan.fault);
    try {
        auto in = std::make_unique<std::uint8_t[]>(kSlice);
        // Read ahead first: an empty append must leave the old member untouched.
        std::int64_t n = fill(appended, {in.get(), kSlice});
        if (n < 0) return appendFault(DeflateFault::ReadFailed);
        if (n == 0) {
            DeflateAppend result;
            result.unchanged = true;
            result.summary = scan.summary;
            return result;
        }

        DeflateStream deflater;
        const int init = deflateInit2(&deflater.z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        if (init != Z_OK) return appendFault(init == Z_MEM_ERROR ? DeflateFault::NoMemory : DeflateFault::BadData);
        deflater.live = true;
        z_stream& z = deflater.z;

        DeflateAppend result;
        std::uint8_t tail = 0;
        if (const DeflateFault f = copyOldStream(oldStream, scan, out, tail, result.summary.compressedSize);
            f != DeflateFault::None) {
            return appendFault(f);
        }
        // The new blocks go on from the old stream's last bit, and may refer back into its last window.
        const int tailBits = static_cast<int>(scan.endBit % 8);
        if (tailBits > 0 && deflatePrime(&z, tailBits, tail & ((1 << tailBits) - 1)) != Z_OK) {
            return appendFault(DeflateFault::BadData);
        }
        if (!scan.window.empty() &&
            deflateSetDictionary(&z, scan.window.data(), static_cast<uInt>(scan.window.size())) != Z_OK) {
            return appendFault(DeflateFault::BadData);
        }

        auto buffer = std::make_unique<std::uint8_t[]>(kSlice);
        std::uint32_t appendedCrc = 0;
        std::uint64_t appendedSize = 0;
        bool last = false;
        while (true) {
            const auto count = static_cast<std::size_t>(n);
            appendedCrc = crcOf(appendedCrc, in.get(), count);
            appendedSize += count;
            last = count < kSlice;
            if (!last) {
                // A full slice may have been the last: look ahead so the final block carries BFINAL.
                n = fill(appended, {buffer.get(), kSlice});
                if (n < 0) return appendFault(DeflateFault::ReadFailed);
                last = n == 0;
            }
            z.next_in = in.get();
            z.avail_in = static_cast<uInt>(count);
            const int flush = last ? Z_FINISH : Z_NO_FLUSH;
            std::uint8_t outSlice[16384];
            int ret = Z_OK;
            do {
                z.next_out = outSlice;
                z.avail_out = sizeof outSlice;
                ret = deflate(&z, flush);
                if (ret == Z_STREAM_ERROR) return appendFault(DeflateFault::BadData);
                const std::size_t produced = sizeof outSlice - z.avail_out;
                if (produced > 0) {
                    if (!out({outSlice, produced})) return appendFault(DeflateFault::WriteFailed);
                    result.summary.compressedSize += produced;
                }
            } while (z.avail_out == 0 || (last && ret != Z_STREAM_END));
            if (last) break;
            std::swap(in, buffer);
        }
        result.summary.uncompressedSize = scan.summary.uncompressedSize + appendedSize;
        result.summary.crc = static_cast<std::uint32_t>(
            crc32_combine64(scan.summary.crc, appendedCrc, static_cast<z_off64_t>(appendedSize)));
        return result;
    } catch (const std::bad_alloc&) {
        return appendFault(DeflateFault::NoMemory);
    }
}

}  // namespace pakmeld::ops
