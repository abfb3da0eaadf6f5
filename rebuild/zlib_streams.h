// The zlib streams behind the deflate engines: owned raw streams, CRC-32 over
// spans of any length (crc32.h), and the CRC-32 of bytes changed in place.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "rebuild/crc32.h"
#include "rebuild/deflate_stream.h"

namespace pakmeld::rebuild {

// What a failed zlib initialisation means here.
inline DeflateFault initFault(int zlibResult) {
    return zlibResult == Z_MEM_ERROR ? DeflateFault::NoMemory : DeflateFault::BadData;
}

struct InflateStream {
    z_stream z{};
    bool live = false;

    // A raw inflate stream (no zlib header).
    DeflateFault begin() {
        const int init = inflateInit2(&z, -15);
        live = init == Z_OK;
        return live ? DeflateFault::None : initFault(init);
    }
    ~InflateStream() {
        if (live) inflateEnd(&z);  // its result says nothing about our data
    }
};

struct DeflateStream {
    z_stream z{};
    bool live = false;

    // A raw deflate stream at `level` (no zlib header).
    DeflateFault begin(int level) {
        const int init = deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        live = init == Z_OK;
        return live ? DeflateFault::None : initFault(init);
    }
    ~DeflateStream() {
        // Z_DATA_ERROR here only means that deflate never saw Z_FINISH: the streams
        // written here are ended by hand.
        if (live) deflateEnd(&z);
    }
};

// The CRC-32 of `length` bytes whose CRC-32 is `crc`, once their byte at `position`
// is xored with `mask`: CRC-32 is affine, so the change is the CRC of the flipped
// bits alone, moved past the bytes after them.
inline std::uint32_t crcWithByteFlipped(std::uint32_t crc, std::uint64_t length, std::uint64_t position,
                                        std::uint8_t mask) {
    const std::uint8_t zero = 0;
    const auto delta = static_cast<std::uint32_t>(crc32(0, &mask, 1) ^ crc32(0, &zero, 1));
    return crc ^ static_cast<std::uint32_t>(crc32_combine64(delta, 0, static_cast<z_off64_t>(length - position - 1)));
}

}  // namespace pakmeld::rebuild
