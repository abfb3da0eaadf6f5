/*
 * Computes CRC-32 values over memory and over file ranges, splitting long ranges among threads.
 * crcOfFileRange picks between one sequential read and crcOfSlices, which calls back for each
 * slice and joins the results. Every slice starts from CRC 0 and so depends on no other. The
 * threads can share one descriptor because pread takes its own offset and leaves the file position
 * alone.
 */
#include "rebuild/crc32.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "base/worker_threads.h"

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
        // 1 << 30 fits a 32-bit uInt: 2.5 GiB goes as 1, 1 and 0.5 GiB.
        const auto n = static_cast<uInt>(std::min<std::size_t>(size, std::size_t{1} << 30));
        crc = static_cast<std::uint32_t>(crc32(crc, data, n));
        data += n;
        size -= n;
    }
    return crc;
#endif
}

namespace {

constexpr std::size_t kReadSlice = 256 * 1024;
constexpr unsigned kMostSlices = 8;

std::optional<std::uint32_t> crcOfSlice(int fd, std::uint64_t offset, std::uint64_t length) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadSlice)));
    std::uint32_t crc = 0;
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // End of file before length is used up counts as failure; a CRC over fewer bytes would
        // look valid.
        if (n <= 0) return std::nullopt;
        crc = crcOf(crc, buffer.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::uint64_t>(n);
    }
    return crc;
}

}  // namespace

std::optional<std::uint32_t> crcOfSlices(std::uint64_t length, unsigned slices, const SliceCrc& slice) {
    // Rounded up so that the slices cover the whole: 10 bytes in 4 slices gives step 3 and lengths
    // 3, 3, 3, 1. slices must not be 0.
    const std::uint64_t step = (length + slices - 1) / slices;
    std::vector<std::optional<std::uint32_t>> crcs(slices);
    std::atomic<unsigned> next{0};
    base::runOnWorkers(
        slices,
        [&] {
            // fetch_add hands out each index once, so no two workers write the same element of
            // crcs.
            for (unsigned i; (i = next.fetch_add(1)) < slices;) {
                const std::uint64_t from = std::uint64_t{i} * step;
                crcs[i] = slice(from, std::min(step, length - from));
            }
        },
        {});
    std::uint32_t crc = 0;
    for (unsigned i = 0; i < slices; ++i) {
        if (!crcs[i]) return std::nullopt;
        const auto sliceLength = static_cast<z_off64_t>(std::min(step, length - std::uint64_t{i} * step));
        // Combining depends on order and on the length of the right-hand part, hence the walk by
        // index and the shorter last length.
        crc = static_cast<std::uint32_t>(crc32_combine64(crc, *crcs[i], sliceLength));
    }
    return crc;
}

std::optional<std::uint32_t> crcOfFileRange(int fd, std::uint64_t offset, std::uint64_t length) {
    const unsigned slices = length < kSlicedCrcFrom ? 1 : std::min(kMostSlices, base::usableCores());
    if (slices == 1) return crcOfSlice(fd, offset, length);
    return crcOfSlices(length, slices, [&](std::uint64_t from, std::uint64_t size) {
        return crcOfSlice(fd, offset + from, size);
    });
}

}  // namespace pakmeld::rebuild
