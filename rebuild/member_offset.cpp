/*
 * Finds where a member's compressed bytes start by reading the zip headers straight from the file,
 * beside libzip's own view of it. The end record in the file's tail gives the central directory,
 * whose entries are walked up to the wanted index. That entry names the local header, and the data
 * starts right behind it. Each step uses what the one before it read, and a mismatch at any of
 * them gives nullopt instead of a guess.
 */
#include "rebuild/member_offset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace pakmeld::rebuild {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEntrySignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22, kEnd64LocatorSize = 20, kEnd64Size = 56, kEntrySize = 46, kLocalSize = 30;
constexpr std::uint16_t kZip64Field = 0x0001;

// Zip fields are little-endian and not aligned, so the value is built from the last byte down: the
// bytes 34 12 give 0x1234 on any host.
std::uint64_t little(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// pread leaves the descriptor's position alone and may deliver less than asked, hence the loop.
// The end of the file before `size` bytes counts as failure, so a caller never sees a partly
// filled header.
bool readAt(int fd, std::uint64_t at, std::uint8_t* into, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pread(fd, into + done, size - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct Directory {
    std::uint64_t offset = 0, entries = 0;
};

// The end record, the last one in the file whose comment reaches exactly to its end.
std::optional<Directory> findDirectory(int fd, std::uint64_t fileSize) {
    // The end record can lie at most one full comment before the end: 22 + 65535 + 20 = 65577
    // bytes also take in the ZIP64 locator in front of it.
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, kEndSize + 0xffff + kEnd64LocatorSize);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(tailSize));
    const std::uint64_t tailAt = fileSize - tailSize;
    if (tailSize < kEndSize || !readAt(fd, tailAt, tail.data(), tail.size())) return std::nullopt;
    // Searches backwards from the last place where a whole record fits. With a tail of exactly 22
    // bytes `at` starts as 1 and the test lowers it to 0, so the single position is still tried.
    for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
        const std::uint8_t* end = tail.data() + at;
        // The signature may also occur inside a comment; requiring the comment length to end
        // exactly at the file's end passes over such a chance match.
        if (little(end, 4) != kEndSignature || at + kEndSize + little(end + 20, 2) != tail.size()) continue;
        Directory d{little(end + 16, 4), little(end + 10, 2)};
        // A field at its maximum means that the real value did not fit, so either one sends the
        // search to the ZIP64 record.
        if (d.offset != 0xffffffff && d.entries != 0xffff) return d;
        // ZIP64: the locator just before the end record names the larger one.
        if (at < kEnd64LocatorSize) return std::nullopt;
        const std::uint8_t* locator = end - kEnd64LocatorSize;
        if (little(locator, 4) != kEnd64LocatorSignature) return std::nullopt;
        std::array<std::uint8_t, kEnd64Size> end64{};
        const std::uint64_t end64At = little(locator + 8, 8);
        if (end64At > fileSize - kEnd64Size || !readAt(fd, end64At, end64.data(), end64.size()) ||
            little(end64.data(), 4) != kEnd64Signature) {
            return std::nullopt;
        }
        return Directory{little(end64.data() + 48, 8), little(end64.data() + 32, 8)};
    }
    return std::nullopt;
}

// The local header offset in a ZIP64 extra field, which holds, in this order, the
// sizes and the offset that the entry itself left at their maximum.
std::optional<std::uint64_t> zip64Offset(const std::uint8_t* extra, std::size_t size, bool bigSize, bool bigComp) {
    for (std::size_t at = 0; at + 4 <= size;) {
        const auto id = static_cast<std::uint16_t>(little(extra + at, 2));
        const auto length = static_cast<std::size_t>(little(extra + at + 2, 2));
        if (at + 4 + length > size) return std::nullopt;
        if (id == kZip64Field) {
            // Sizes that fit in the entry are absent from the field. With both at their maximum
            // the offset lies 16 bytes in, with one 8, with none at the start.
            const std::size_t skip = (bigSize ? 8 : 0) + (bigComp ? 8 : 0);
            if (skip + 8 > length) return std::nullopt;
            return little(extra + at + 4 + skip, 8);
        }
        at += 4 + length;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> memberDataOffset(int fd, zip_t* archive, zip_uint64_t index) {
    struct stat st {};
    zip_stat_t zs;
    zip_stat_init(&zs);
    // The raw name is asked for because it is compared below, byte for byte, with the one in the
    // file; a converted name could differ.
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (::fstat(fd, &st) != 0 || name == nullptr || zip_stat_index(archive, index, 0, &zs) != 0 ||
        (zs.valid & ZIP_STAT_COMP_SIZE) == 0) {
        return std::nullopt;
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    const auto directory = findDirectory(fd, fileSize);
    if (!directory || index >= directory->entries) return std::nullopt;

    // libzip numbers the entries of an archive it opened in the directory's order.
    std::uint64_t at = directory->offset;
    std::array<std::uint8_t, kEntrySize> entry{};
    // Entries vary in length, so each must be read to find the next. The break comes before the
    // advance, which leaves `at` and `entry` on the wanted member.
    for (zip_uint64_t i = 0;; ++i) {
        if (at > fileSize - kEntrySize || !readAt(fd, at, entry.data(), entry.size()) ||
            little(entry.data(), 4) != kEntrySignature) {
            return std::nullopt;
        }
        const std::uint64_t variable = little(entry.data() + 28, 2) + little(entry.data() + 30, 2) + little(entry.data() + 32, 2);
        if (i == index) break;
        at += kEntrySize + variable;
    }
    const auto nameSize = static_cast<std::size_t>(little(entry.data() + 28, 2));
    const auto extraSize = static_cast<std::size_t>(little(entry.data() + 30, 2));
    std::vector<std::uint8_t> nameAndExtra(nameSize + extraSize);
    // The name confirms that the walk arrived at the member libzip means by this index.
    if (!readAt(fd, at + kEntrySize, nameAndExtra.data(), nameAndExtra.size()) ||
        std::string_view(reinterpret_cast<const char*>(nameAndExtra.data()), nameSize) != name) {
        return std::nullopt;
    }
    std::uint64_t local = little(entry.data() + 42, 4);
    if (local == 0xffffffff) {
        const auto offset = zip64Offset(nameAndExtra.data() + nameSize, extraSize, little(entry.data() + 24, 4) == 0xffffffff,
                                        little(entry.data() + 20, 4) == 0xffffffff);
        if (!offset) return std::nullopt;
        local = *offset;
    }
    std::array<std::uint8_t, kLocalSize> header{};
    if (local > fileSize - kLocalSize || !readAt(fd, local, header.data(), header.size()) ||
        little(header.data(), 4) != kLocalSignature) {
        return std::nullopt;
    }
    // The lengths are taken from the local header itself, as its extra field may differ from the
    // directory's. A header at 100 with an 8-byte name and 28 extra bytes puts the data at 166.
    const std::uint64_t data = local + kLocalSize + little(header.data() + 26, 2) + little(header.data() + 28, 2);
    // The first test keeps the subtraction in the second from wrapping below zero.
    if (data > fileSize || zs.comp_size > fileSize - data) return std::nullopt;
    return data;
}

}  // namespace pakmeld::rebuild
