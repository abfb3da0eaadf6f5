/*
 * Builds identities for files and archives, and converts them to and from one-line records. An
 * archive is opened, its stat data taken from the descriptor, and its ZIP directory located from
 * the end of the file and run through a CRC, so a change of content can show even where size and
 * times agree. A plain file gets the stat data alone. Records are fields parted by single spaces,
 * numbers first and the path last in hexadecimal; the parsers check the field count before they
 * index, and answer nullopt to a malformed line.
 */
#include "ops/archive_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/io_fault.h"
#include "base/unique_fd.h"
#include "rebuild/rebuild.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::injectedFault;
using base::IoOp;
using base::UniqueFd;

namespace {

constexpr std::size_t kEndRecordSize = 22;
// A ZIP comment after the end record is at most 65535 bytes long, so the record's start lies
// within the last 65558 bytes.
constexpr std::size_t kTail = 64 * 1024 + kEndRecordSize;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;

FileIdentity identityOf(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// All or nothing: short reads are continued and interrupted ones repeated, while end of file
// before `length` bytes counts as failure, as when the file shrank after its size was taken. pread
// leaves the descriptor's own position alone.
bool readAt(int fd, std::uint8_t* into, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, into, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::uint32_t little32(const std::uint8_t* p) {
    // Each byte is widened before its shift, as a plain int could overflow at << 24. The bytes 50
    // 4b 05 06 give 0x06054b50.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// CRC of the central directory and its end record, found from the end of the file.
std::optional<std::uint32_t> directoryCrc(int fd, std::uint64_t size) {
    const std::uint64_t tailStart = size > kTail ? size - kTail : 0;
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(size - tailStart));
    if (!readAt(fd, tail.data(), tail.size(), tailStart)) return std::nullopt;
    // Runs backwards from the last place where a whole end record fits, so the match nearest the
    // end wins: in a 100-byte file `at` starts at 78. With fewer than 22 bytes the loop doesn't
    // run, and the fields read below stay inside the tail.
    for (std::size_t at = tail.size() >= kEndRecordSize ? tail.size() - kEndRecordSize + 1 : 0; at-- > 0;) {
        if (little32(&tail[at]) != kEndRecordSignature) continue;
        // Held in 64 bits so that the sum of two 32-bit fields can't wrap in the check below.
        const std::uint64_t directorySize = little32(&tail[at + 12]);
        const std::uint64_t directoryStart = little32(&tail[at + 16]);
        const std::uint64_t endRecord = tailStart + at;
        if (directoryStart + directorySize > endRecord) break;  // ZIP64 or damaged: the tail stands in
        // Reaches to the end of the file, so the archive comment counts too. With size 1000, the
        // directory at 900 and 78 bytes long, and the end record at 978, 100 bytes are read.
        std::vector<std::uint8_t> directory(static_cast<std::size_t>(size - directoryStart));
        if (!readAt(fd, directory.data(), directory.size(), directoryStart)) return std::nullopt;
        return rebuild::crcOf(0, directory.data(), directory.size());
    }
    return rebuild::crcOf(0, tail.data(), tail.size());
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number: "12x" fails because `end` stops at the x, and a value
    // beyond 64 bits fails through `error`.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Paths are kept as hexadecimal bytes, so that no name can break a record's lines.
std::string hexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, since a negative char would index outside kDigits. "a/" becomes "612f".
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::optional<std::string> bytesOfHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        // Checking `end` refuses pairs with only one good digit, such as "4g". Empty input passes
        // and gives an empty string, which the callers refuse themselves.
        if (error != std::errc() || end != hex.data() + i + 2) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    // The `<=` lets a trailing space yield a last empty field, and an empty line one empty field.
    // Double spaces give an empty field as well, so stray spaces change the count the parsers
    // test.
    for (std::size_t at = 0; at <= line.size();) {
        const std::size_t space = std::min(line.find(' ', at), line.size());
        out.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    return out;
}

std::string fileFields(const FileIdentity& f) {
    return std::to_string(f.device) + ' ' + std::to_string(f.inode) + ' ' + std::to_string(f.size) + ' ' +
           std::to_string(f.mtimeSeconds) + ' ' + std::to_string(f.mtimeNanoseconds);
}

// The five numbers of a FileIdentity from fields[first] on.
std::optional<FileIdentity> parseFileFields(const std::vector<std::string_view>& f, std::size_t first) {
    // `f` must hold at least first + 5 entries, as the indexing is unchecked.
    std::uint64_t v[5];
    for (std::size_t i = 0; i < 5; ++i) {
        const auto n = number(f[first + i]);
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    return FileIdentity{v[0], v[1], v[2], static_cast<std::int64_t>(v[3]), static_cast<std::int64_t>(v[4])};
}

}  // namespace

std::string identityPath(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    // Purely textual: "/a/./b/../c" becomes "/a/c" without a look at the disk, and links stay
    // unresolved. If no absolute form can be had, the path is normalized as given.
    return (ec ? path : absolute).lexically_normal().string();
}

std::optional<FileIdentity> identifyFile(const fs::path& file) {
    if (injectedFault(IoOp::Open)) return std::nullopt;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return identityOf(st);
}

std::optional<ArchiveIdentity> identifyArchive(const fs::path& archive) {
    if (injectedFault(IoOp::Open)) return std::nullopt;
    // Without waiting: a FIFO in the archive's place is no archive, and must not hang the run.
    UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    return identifyOpenArchive(fd.get(), archive);
}

std::optional<ArchiveIdentity> identifyOpenArchive(int fd, const fs::path& path) {
    struct stat st {};
    // Asks the descriptor, not the path, so the stat data and the CRC belong to the same file even
    // if the name is given to another meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto crc = directoryCrc(fd, static_cast<std::uint64_t>(st.st_size));
    if (!crc) return std::nullopt;
    return ArchiveIdentity{identityPath(path), identityOf(st), *crc};
}

std::string identityText(const ArchiveIdentity& identity) {
    // The field order is fixed by parseIdentity: five file numbers, the CRC at index 5, the path
    // at 6.
    return fileFields(identity.file) + ' ' + std::to_string(identity.directoryCrc) + ' ' + hexOf(identity.path);
}

std::optional<ArchiveIdentity> parseIdentity(std::string_view line) {
    const auto f = fields(line);
    if (f.size() != 7) return std::nullopt;
    const auto file = parseFileFields(f, 0);
    const auto crc = number(f[5]);
    const auto path = bytesOfHex(f[6]);
    // The range check comes before the narrowing below, where 4294967296 would turn into 0.
    if (!file || !crc || *crc > UINT32_MAX || !path || path->empty()) return std::nullopt;
    return ArchiveIdentity{*path, *file, static_cast<std::uint32_t>(*crc)};
}

std::string fileIdentityText(const fs::path& path, const FileIdentity& identity) {
    return fileFields(identity) + ' ' + hexOf(path.string());
}

std::optional<std::pair<fs::path, FileIdentity>> parseFileIdentity(std::string_view line) {
    const auto f = fields(line);
    // One field fewer than an archive's record, having no CRC, so neither parser accepts the
    // other's lines.
    if (f.size() != 6) return std::nullopt;
    const auto file = parseFileFields(f, 0);
    const auto path = bytesOfHex(f[5]);
    if (!file || !path || path->empty()) return std::nullopt;
    return std::pair{fs::path(*path), *file};
}

}  // namespace pakmeld::ops
