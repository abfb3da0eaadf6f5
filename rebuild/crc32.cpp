#include "rebuild/crc32.h"

#include <zlib.h>

#include <algorithm>

#ifdef PAKMELD_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace pakmeld::rebuild {

std::uint32_t crcOf(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
#ifdef PAKMELD_HAVE_ISAL
    // The reflected form with its pre- and post-inversion: zlib's crc32, about five
    // times as fast on the texts of a packet.
    return crc32_gzip_refl(crc, data, size);
#else
    // crc32 takes a uInt length: large spans go in slices.
    while (size > 0) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(size, std::size_t{1} << 30));
        crc = static_cast<std::uint32_t>(crc32(crc, data, n));
        data += n;
        size -= n;
    }
    return crc;
#endif
}

}  // namespace pakmeld::rebuild
