// Bytes of another file that go into an archive being written straight from that
// file, beside libzip: the bulk of an old member taken over as it is is then read
// and written in large pieces on a few threads, instead of going through libzip's
// reads of the old archive, its 8 KiB pieces and the copies between them.
#pragma once

#include <cstdint>
#include <optional>

namespace pakmeld::rebuild {

// Shared by one archive's output (zip_output.h), which attaches itself, and the
// source that announces the bytes, both called on the thread that runs zip_close.
// The announcement copies the bytes at once to where libzip writes next (the
// member's data begins there, its header being written), taking the CRC of the
// bytes as they went in; the source then hands libzip exactly as many placeholder
// bytes, which the output passes over.
class DirectCopy {
public:
    // The output's file, and where libzip writes next.
    void attach(int out, const std::uint64_t* position) {
        out_ = out;
        position_ = position;
    }

    // Copies `length` bytes of the open file `fd` from `offset` on to where libzip
    // writes next: the next `length` bytes libzip writes are placeholders for them.
    // False when the copy failed or no output is attached (errno says why).
    bool announce(int fd, std::uint64_t offset, std::uint64_t length);

    // The CRC-32 of the bytes that the last announcement put in the archive.
    std::optional<std::uint32_t> copiedCrc() const { return copiedCrc_; }

    // For the output: the range of the placeholders still awaited, if any.
    bool awaited() const { return length_ > 0; }
    std::uint64_t start() const { return start_; }
    std::uint64_t end() const { return start_ + length_; }
    void placed() { length_ = 0; }

    // The bytes all announcements copied, for the rebuild's statistics.
    std::uint64_t copied() const { return copied_; }

private:
    int out_ = -1;
    const std::uint64_t* position_ = nullptr;
    std::uint64_t start_ = 0;
    std::uint64_t length_ = 0;
    std::optional<std::uint32_t> copiedCrc_;
    std::uint64_t copied_ = 0;
};

// From this many bytes an old member's bytes are copied so.
inline constexpr std::uint64_t kDirectCopyFrom = std::uint64_t{1} << 20;

}  // namespace pakmeld::rebuild
