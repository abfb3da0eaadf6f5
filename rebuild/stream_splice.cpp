#include "rebuild/stream_splice.h"

#include <algorithm>
#include <utility>

#include "rebuild/zlib_streams.h"

namespace pakmeld::rebuild {

namespace {

class SplicedReader {
public:
    SplicedReader(ByteSource oldStream, ByteSource continuation, const SplicedOld& old, SpliceMismatch mismatch,
                  std::optional<OldBytesCopied> copied)
        : copied_(std::move(copied)),
          old_(std::move(oldStream)),
          continuation_(std::move(continuation)),
          spec_(old),
          mismatch_(std::move(mismatch)),
          wholeBytes_(old.endBit / 8),
          tailBits_(static_cast<int>(old.endBit % 8)),
          finalByte_(old.lastBlockBit / 8),
          finalMask_(static_cast<std::uint8_t>(1u << (old.lastBlockBit % 8))) {}

    std::int64_t read(std::span<std::uint8_t> into) {
        if (into.empty()) return 0;
        if (copied_ && oldRead_ < copied_->length) return placeholders(into);
        while (oldRead_ < spec_.compressedSize) {
            const std::int64_t n = readOld(into);
            if (n != 0) return n;  // bytes to hand on, or a failure
        }
        const std::int64_t n = continuation_(into);
        if (n > 0 && !firstTaken_) {
            firstTaken_ = true;
            // The continuation left these bits zero for the old stream's last partial byte.
            if (tailBits_ > 0) into[0] = static_cast<std::uint8_t>(into[0] | (tail_ & ((1u << tailBits_) - 1)));
        }
        return n;
    }

private:
    // Stand-ins for the old bytes that the announcement copies: the CRC of the old
    // bytes goes on from that of the copy.
    std::int64_t placeholders(std::span<std::uint8_t> into) {
        if (oldRead_ == 0) {
            if (!copied_->copy->announce(copied_->fd, copied_->offset, copied_->length)) return -1;
            crc_ = *copied_->copy->copiedCrc();
        }
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), copied_->length - oldRead_));
        std::fill_n(into.begin(), n, std::uint8_t{0});
        oldRead_ += n;
        return static_cast<std::int64_t>(n);
    }

    // The next old bytes into `into`: how many of them to hand on (maybe 0), or -1.
    std::int64_t readOld(std::span<std::uint8_t> into) {
        const std::uint64_t offset = oldRead_;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), spec_.compressedSize - offset));
        const std::int64_t n = old_(into.first(want));
        if (n < 0) return -1;
        if (n == 0) return mismatched();  // shorter than the stream described
        const auto got = static_cast<std::size_t>(n);
        crc_ = crcOf(crc_, into.data(), got);
        oldRead_ += got;
        if (finalByte_ >= offset && finalByte_ < offset + got) {
            std::uint8_t& b = into[finalByte_ - offset];
            if ((b & finalMask_) == 0) return mismatched();  // not the stream that was scanned
            b = static_cast<std::uint8_t>(b & ~finalMask_);
        }
        const std::uint64_t wholeLeft = wholeBytes_ - std::min(offset, wholeBytes_);
        const auto whole = static_cast<std::size_t>(std::min<std::uint64_t>(got, wholeLeft));
        if (whole < got) tail_ = into[whole];  // only the byte at wholeBytes_ lies past the whole ones
        // Checked before the last old bytes go on, so that a stream other than the
        // one described never reaches the end of the member.
        if (oldRead_ == spec_.compressedSize && crc_ != spec_.compressedCrc) return mismatched();
        return static_cast<std::int64_t>(whole);
    }

    std::int64_t mismatched() {
        if (mismatch_) mismatch_->store(true);
        return -1;
    }

    std::optional<OldBytesCopied> copied_;
    ByteSource old_;
    ByteSource continuation_;
    SplicedOld spec_;
    SpliceMismatch mismatch_;
    std::uint64_t wholeBytes_;
    int tailBits_;
    std::uint64_t finalByte_;
    std::uint8_t finalMask_;
    std::uint64_t oldRead_ = 0;
    std::uint32_t crc_ = 0;
    std::uint8_t tail_ = 0;
    bool firstTaken_ = false;
};

}  // namespace

ByteSource splicedStream(ByteSource oldStream, ByteSource continuation, const SplicedOld& old,
                         SpliceMismatch mismatch, std::optional<OldBytesCopied> copied) {
    auto reader = std::make_shared<SplicedReader>(std::move(oldStream), std::move(continuation), old,
                                                  std::move(mismatch), std::move(copied));
    return [reader](std::span<std::uint8_t> into) { return reader->read(into); };
}

std::uint32_t splicedStreamCrc(const SplicedOld& old, std::uint8_t oldLastByte, std::uint8_t continuationFirst,
                               std::uint32_t restCrc, std::uint64_t restSize) {
    const std::uint64_t length = old.compressedSize;
    // The old bytes with the BFINAL bit cleared...
    const std::uint32_t cleared = crcWithByteFlipped(old.compressedCrc, length, old.lastBlockBit / 8,
                                                     static_cast<std::uint8_t>(1u << (old.lastBlockBit % 8)));
    const int tailBits = static_cast<int>(old.endBit % 8);
    const auto combine = [](std::uint32_t a, std::uint32_t b, std::uint64_t bSize) {
        return static_cast<std::uint32_t>(crc32_combine64(a, b, static_cast<z_off64_t>(bSize)));
    };
    if (tailBits == 0) {
        const std::uint32_t first = crcOf(0, &continuationFirst, 1);
        return combine(cleared, combine(first, restCrc, restSize), restSize + 1);
    }
    // ...whose last, partial byte takes the continuation's first bits above its own.
    const auto merged =
        static_cast<std::uint8_t>(continuationFirst | (oldLastByte & ((1u << tailBits) - 1)));
    const std::uint32_t head =
        crcWithByteFlipped(cleared, length, length - 1, static_cast<std::uint8_t>(oldLastByte ^ merged));
    return combine(head, restCrc, restSize);
}

void ContinuationTail::see(std::span<const std::uint8_t> bytes) {
    if (!first && !bytes.empty()) {
        first = bytes.front();
        bytes = bytes.subspan(1);
    }
    restCrc = crcOf(restCrc, bytes.data(), bytes.size());
    restSize += bytes.size();
}

}  // namespace pakmeld::rebuild
