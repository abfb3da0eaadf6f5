#include "rebuild/direct_copy.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "base/worker_threads.h"
#include "base/writeback.h"

#include "rebuild/crc32.h"

namespace pakmeld::rebuild {

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;
// Writes into one file take its lock in turn: a few threads keep the writing busy
// while the others read and check.
constexpr unsigned kMostThreads = 4;

// Copies one slice piece by piece: the CRC is of the bytes as read and written, and
// each piece starts on its way to the disk once written.
std::optional<std::uint32_t> copySlice(int from, std::uint64_t fromAt, int to, std::uint64_t toAt,
                                       std::uint64_t length) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kPiece)));
    std::uint32_t crc = 0;
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(fromAt));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the file ended before the bytes announced
            return std::nullopt;
        }
        const auto got = static_cast<std::size_t>(n);
        crc = crcOf(crc, buffer.data(), got);
        for (std::size_t done = 0; done < got;) {
            const ssize_t w = ::pwrite(to, buffer.data() + done, got - done, static_cast<off_t>(toAt + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = ENOSPC;
                return std::nullopt;
            }
            done += static_cast<std::size_t>(w);
        }
        base::startWriteback(to, toAt, got);
        fromAt += got;
        toAt += got;
        length -= got;
    }
    return crc;
}

std::optional<std::uint32_t> copyInSlices(int from, std::uint64_t fromAt, int to, std::uint64_t toAt,
                                          std::uint64_t length) {
    const auto slices = static_cast<unsigned>(
        std::clamp<std::uint64_t>(length / (16 * kPiece), 1, std::min(kMostThreads, base::usableCores())));
    std::atomic<int> error{0};  // errno is each thread's own
    const auto crc = crcOfSlices(length, slices, [&](std::uint64_t skip, std::uint64_t size) {
        auto sliceCrc = copySlice(from, fromAt + skip, to, toAt + skip, size);
        if (!sliceCrc) error.store(errno);
        return sliceCrc;
    });
    if (!crc) errno = error.load();
    return crc;
}

}  // namespace

bool DirectCopy::announce(int fd, std::uint64_t offset, std::uint64_t length) {
    copiedCrc_.reset();
    length_ = 0;
    if (position_ == nullptr) {
        errno = EINVAL;
        return false;
    }
    const std::uint64_t at = *position_;
    // The CRC of the bytes as they went in, which the source checks against the
    // one that the old member's bytes must have.
    copiedCrc_ = copyInSlices(fd, offset, out_, at, length);
    if (!copiedCrc_) return false;
    start_ = at;
    length_ = length;
    copied_ += length;
    return true;
}

}  // namespace pakmeld::rebuild
