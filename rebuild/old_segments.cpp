/*
 * Finds a deflated zip member whose private field vouches for its segments and lets a caller copy
 * those segments' compressed bytes instead of deflating them again. oldSegmentsOfMember opens the
 * archive, picks the member and builds an OldSegments from its entry and field; oldSegmentsOf adds
 * a check that a file holds the same bytes. wholeSegmentsIn then turns a range of uncompressed
 * bytes into a run of segments, and copyCompressed streams that run from a handle the caller
 * supplies. Since that handle is separate from the one used for the lookup, the entry is compared
 * again before bytes are read.
 */
#include "rebuild/old_segments.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/ascii_case.h"
#include "base/unique_fd.h"
#include "rebuild/crc32.h"
#include "rebuild/deflate_append.h"
#include "rebuild/zip_handles.h"

namespace pakmeld::rebuild {

namespace {

constexpr std::size_t kSlice = std::size_t{1} << 20;

// The member's index, by bare name without regard to case; of two, the later.
std::optional<zip_uint64_t> memberNamed(zip_t* archive, const std::string& name) {
    std::optional<zip_uint64_t> found;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* entry = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        // There is no early exit: a later match overwrites an earlier one, and an entry whose name
        // cannot be had is passed over.
        if (entry != nullptr && base::equalIgnoringCase(bareMemberName(entry), name)) {
            found = static_cast<zip_uint64_t>(i);
        }
    }
    return found;
}

// The member's entry, when it is deflated and unencrypted.
std::optional<zip_stat_t> deflatedEntry(zip_t* archive, zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                     ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    // libzip marks in `valid` which fields it filled in, so the values are read once every needed
    // bit is set.
    if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & kNeeded) != kNeeded) return std::nullopt;
    if (st.comp_method != ZIP_CM_DEFLATE || st.encryption_method != ZIP_EM_NONE) return std::nullopt;
    return st;
}

// Where segment `i` of `old` ends, uncompressed and compressed (before the final block).
StreamSegment segmentEnd(const OldSegments& old, std::size_t i) {
    if (i + 1 < old.starts.size()) return old.starts[i + 1];
    // The last segment has no successor to mark its end. With a compressed size of 900 it ends at
    // 900 less the final block's length, so a copied run never carries the block that would end
    // the new stream early.
    return {old.summary.uncompressedSize, old.summary.compressedSize - kEmptyFinalBlock.size()};
}

}  // namespace

std::optional<OldSegments> oldSegmentsOfMember(const std::filesystem::path& archive, const std::string& name,
                                               const StreamKey& key) {
    const ZipHandle a = openArchiveForReading(archive);
    if (!a) return std::nullopt;
    const auto index = memberNamed(a.get(), name);
    if (!index) return std::nullopt;
    const auto st = deflatedEntry(a.get(), *index);
    if (!st) return std::nullopt;
    zip_uint16_t length = 0;
    const zip_uint8_t* field =
        zip_file_extra_field_get_by_id(a.get(), *index, kStreamFieldId, 0, &length, ZIP_FL_CENTRAL);
    if (field == nullptr) return std::nullopt;
    // The field is checked against the entry's own CRC and sizes. `field` points into memory the
    // archive handle owns, so it is used while `a` is open.
    auto segments = trustedStreamSegments({field, length}, key, st->crc, st->size, st->comp_size);
    if (!segments || segments->empty()) return std::nullopt;
    OldSegments old{.archive = archive,
                    .index = *index,
                    .name = st->name,
                    .summary = {.compressedSize = st->comp_size, .uncompressedSize = st->size, .crc = st->crc},
                    .starts = {StreamSegment{}},
                    .bytesCheckedWhole = false,
                    .crcOfBytes = {}};
    // The first segment's (0, 0) is already in place and the field's starts follow it;
    // wholeSegmentsIn's binary search relies on their rising order.
    old.starts.insert(old.starts.end(), segments->begin(), segments->end());
    return old;
}

std::optional<OldSegments> oldSegmentsOf(const std::filesystem::path& archive, const std::string& name,
                                         const StreamKey& key, const std::filesystem::path& file) {
    auto old = oldSegmentsOfMember(archive, name, key);
    if (!old) return std::nullopt;
    // The bytes the caller writes come from the file: they must be the member's.
    const base::UniqueFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat fileStat {};
    // Comparing sizes first spares reading a file that cannot match.
    if (in.get() < 0 || ::fstat(in.get(), &fileStat) != 0 ||
        static_cast<std::uint64_t>(fileStat.st_size) != old->summary.uncompressedSize) {
        return std::nullopt;
    }
    if (crcOfFileRange(in.get(), 0, old->summary.uncompressedSize) != old->summary.crc) return std::nullopt;
    return old;
}

std::optional<SegmentRun> wholeSegmentsIn(const OldSegments& old, std::uint64_t offset, std::uint64_t length) {
    const auto& starts = old.starts;
    // The first segment that starts among the bytes, and those after it that end among them.
    const auto first = static_cast<std::size_t>(
        std::lower_bound(starts.begin(), starts.end(), offset,
                         [](const StreamSegment& s, std::uint64_t at) { return s.uncompressedOffset < at; }) -
        starts.begin());
    // With starts 0, 100 and 200, a size of 250, and bytes 50 to 210 asked for, `first` is 1;
    // segment 1 ends at 200 and fits, segment 2 ends at 250 and does not, so the run is 100 to
    // 200.
    std::size_t end = first;
    while (end < starts.size() && segmentEnd(old, end).uncompressedOffset <= offset + length) ++end;
    // This also covers an offset past the last start, where `first` equals starts.size() and must
    // not be used as an index.
    if (end == first) return std::nullopt;
    return SegmentRun{starts[first], segmentEnd(old, end - 1)};
}

bool copyCompressed(zip_t* archive, const OldSegments& old, const SegmentRun& run, const ByteSink& out) {
    const auto st = deflatedEntry(archive, old.index);
    if (!st || old.name != st->name || st->crc != old.summary.crc || st->size != old.summary.uncompressedSize ||
        st->comp_size != old.summary.compressedSize) {
        return false;
    }
    // The raw deflate stream is opened, not the inflated bytes, so the seek below takes a
    // compressed offset.
    const ZipFileHandle member(zip_fopen_index(archive, old.index, ZIP_FL_COMPRESSED));
    if (!member || zip_fseek(member.get(), static_cast<zip_int64_t>(run.from.compressedOffset), SEEK_SET) != 0) {
        return false;
    }
    std::vector<std::uint8_t> slice(kSlice);
    for (std::uint64_t left = run.to.compressedOffset - run.from.compressedOffset; left > 0;) {
        const zip_int64_t n = zip_fread(member.get(), slice.data(), std::min<std::uint64_t>(slice.size(), left));
        // A read of 0 bytes means the stream ended before the run did, which fails too. `out` may
        // by then have taken part of the run.
        if (n <= 0 || !out({slice.data(), static_cast<std::size_t>(n)})) return false;
        left -= static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace pakmeld::rebuild
