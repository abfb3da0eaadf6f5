/*
 * Turns what is known of a deflate stream into one line of text and back, and keeps that line in a
 * hidden file. The two kinds of record differ in file name and first word, so one found in the
 * other's place does not parse. The public readers and writers choose the path and the word,
 * readRecord and writeRecord do the file work, and recordText and parse must agree on the format.
 * Missing, unreadable and damaged records all come back as nullopt.
 */
#include "rebuild/scan_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii_case.h"
#include "base/io_fault.h"
#include "base/unique_fd.h"

namespace pakmeld::rebuild {

using base::UniqueFd;

namespace fs = std::filesystem;
using base::injectedFault;
using base::IoOp;

namespace {

constexpr std::string_view kMagic = "pakmeld-scan";
constexpr std::string_view kPackedMagic = "pakmeld-packed";
constexpr std::string_view kVersion = "1";
// The longest line recordText can make is well below this: 14 characters of magic, 2 of version,
// five values of up to 20 digits and two of up to 10, each after a space, and the newline make
// 144.
constexpr std::size_t kMaxRecord = 256;

// The fields of a record line, in the order they are written.
std::string recordText(const ScanRecord& r, std::string_view magic) {
    std::string text(magic);
    text += ' ';
    text += kVersion;
    // parse takes these by position, so a change here needs the same one there and a new kVersion,
    // or old files would fill the wrong fields.
    for (const std::uint64_t value :
         {std::uint64_t{r.summary.crc}, r.summary.uncompressedSize, r.summary.compressedSize, r.lastBlockBit, r.endBit,
          r.lastBlockOffset, std::uint64_t{r.compressedCrc}}) {
        text += ' ';
        text += std::to_string(value);
    }
    text += '\n';
    return text;
}

// Takes decimal digits alone: from_chars skips no blanks, knows no sign for an unsigned type and
// reports overflow, and the check of end turns away 12x.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

std::optional<ScanRecord> parse(std::string_view text, std::string_view magic) {
    if (text.empty() || text.back() != '\n') return std::nullopt;  // cut short
    text.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        const std::size_t space = text.find(' ', at);
        fields.push_back(text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    if (fields.size() != 9 || fields[0] != magic || fields[1] != kVersion) return std::nullopt;
    std::array<std::uint64_t, 7> v{};
    for (std::size_t i = 0; i < v.size(); ++i) {
        const auto n = number(fields[i + 2]);
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    // Checked before the casts below, which would cut a larger value down to a plausible CRC.
    if (v[0] > UINT32_MAX || v[6] > UINT32_MAX) return std::nullopt;
    ScanRecord r;
    r.summary.crc = static_cast<std::uint32_t>(v[0]);
    r.summary.uncompressedSize = v[1];
    r.summary.compressedSize = v[2];
    r.lastBlockBit = v[3];
    r.endBit = v[4];
    r.lastBlockOffset = v[5];
    r.compressedCrc = static_cast<std::uint32_t>(v[6]);
    // A record at odds with itself describes no stream.
    if (r.lastBlockBit >= r.endBit || (r.endBit + 7) / 8 != r.summary.compressedSize ||
        r.lastBlockOffset > r.summary.uncompressedSize) {
        // The end bit has to lie in the last compressed byte: 100 bytes go with 793 to 800 bits. A
        // last block starting at the very end of the inflated bytes passes, as an empty one does.
        return std::nullopt;
    }
    return r;
}

}  // namespace

ScanRecord scanRecordOf(const DeflateScan& scan) {
    return ScanRecord{.summary = scan.summary,
                      .lastBlockBit = scan.lastBlockBit,
                      .endBit = scan.endBit,
                      .lastBlockOffset = scan.lastBlockOffset,
                      .compressedCrc = scan.compressedCrc};
}

ScanRecord writtenStreamRecord(const DeflateSummary& summary, std::uint32_t compressedCrc) {
    // The final block of such a stream is empty, so its place follows from the compressed size and
    // its offset is the full inflated size.
    const StreamEnd end = endOfWrittenStream(summary.compressedSize);
    return ScanRecord{.summary = summary,
                      .lastBlockBit = end.lastBlockBit,
                      .endBit = end.endBit,
                      .lastBlockOffset = summary.uncompressedSize,
                      .compressedCrc = compressedCrc};
}

DeflateScan scanFromRecord(const ScanRecord& record) {
    DeflateScan scan;
    scan.lastBlockBit = record.lastBlockBit;
    scan.endBit = record.endBit;
    scan.lastBlockOffset = record.lastBlockOffset;
    scan.summary = record.summary;
    scan.compressedCrc = record.compressedCrc;
    return scan;
}

// Names that differ only in ASCII case share one record file.
fs::path scanRecordPath(const fs::path& dir, std::string_view name) {
    return dir / (".pakmeld-scan-" + base::lowerAscii(name));
}

namespace {

std::optional<ScanRecord> readRecord(const fs::path& path, std::string_view magic) {
    if (injectedFault(IoOp::Open)) return std::nullopt;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    // One byte more than allowed, so that a longer file is noticed and not read as its first 256
    // bytes.
    std::array<char, kMaxRecord + 1> buffer{};
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxRecord) return std::nullopt;  // no record is this long
    return parse({buffer.data(), got}, magic);
}

bool writeRecord(const fs::path& path, std::string_view magic, const ScanRecord& record) {
    if (injectedFault(IoOp::Write)) return false;
    // Written in place: a record cut short by a crash does not parse, and one that
    // parses but no longer fits its stream fails the check of the next append.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return false;
    const std::string text = recordText(record, magic);
    // The close counts as well, since a file system may report a failed write only then. On
    // failure the earlier record is gone, as the open emptied the file.
    return base::writeAll(fd.get(), text.data(), text.size()) && fd.close();
}

}  // namespace

std::optional<ScanRecord> readScanRecord(const fs::path& dir, std::string_view name) {
    return readRecord(scanRecordPath(dir, name), kMagic);
}

bool writeScanRecord(const fs::path& dir, std::string_view name, const ScanRecord& record) {
    return writeRecord(scanRecordPath(dir, name), kMagic, record);
}

fs::path packedRecordPath(const fs::path& dir, std::string_view name) {
    return dir / (".pakmeld-packed-" + base::lowerAscii(name));
}

std::optional<ScanRecord> readPackedRecord(const fs::path& dir, std::string_view name) {
    return readRecord(packedRecordPath(dir, name), kPackedMagic);
}

bool writePackedRecord(const fs::path& dir, std::string_view name, const ScanRecord& record) {
    return writeRecord(packedRecordPath(dir, name), kPackedMagic, record);
}

// lstat does not follow a symbolic link, so one in this place counts as a record, though
// readRecord refuses to open it.
bool hasPackedRecord(const fs::path& dir, std::string_view name) {
    struct stat st {};
    return ::lstat(packedRecordPath(dir, name).c_str(), &st) == 0;
}

}  // namespace pakmeld::rebuild
