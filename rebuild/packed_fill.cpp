#include "rebuild/packed_fill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/io_fault.h"
#include "rebuild/deflate_append.h"
#include "rebuild/plain_inflate.h"
#include "rebuild/zip_handles.h"

namespace pakmeld::rebuild {

namespace fs = std::filesystem;
using base::UniqueFd;

namespace {

// Inflates member `index` of `archive` whole into `fd` from offset 0, telling
// `progress` how far it is as one segment; true when it gave the bytes `summary` says.
bool inflateWholeInto(zip_t* archive, zip_uint64_t index, const DeflateSummary& summary, int fd,
                      SegmentProgress& progress) {
    const ZipFileHandle member(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED));
    if (!member) return false;
    progress.start({0}, summary.uncompressedSize);
    std::uint64_t at = 0;
    const PlainInflate inflated = inflatePlain(
        [&](std::span<std::uint8_t> into) -> std::int64_t { return zip_fread(member.get(), into.data(), into.size()); },
        [&](std::span<const std::uint8_t> bytes) {
            if (at + bytes.size() > summary.uncompressedSize) return false;  // more than the member holds
            for (std::size_t done = 0; done < bytes.size();) {
                const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
                at += static_cast<std::uint64_t>(n);
            }
            return progress.advance(0, at);
        });
    return inflated.ok() && inflated.summary.uncompressedSize == summary.uncompressedSize &&
           inflated.summary.crc == summary.crc;
}

}  // namespace

PackedFill::PackedFill(const fs::path& archive, const fs::path& dir, std::string name, const StreamKey* key,
                       const ScanRecord& packed, std::vector<std::pair<std::uint64_t, std::uint64_t>> unread)
    : archive_(archive), dir_(dir), name_(std::move(name)), packed_(packed) {
    if (key != nullptr) key_ = *key;
    progress_.leaveUnwritten(std::move(unread));
    // Asked here, on the caller's thread, as every other file operation of a run is.
    if (base::injectedFault(base::IoOp::Read)) {
        progress_.finish();
        return;
    }
    reader_ = UniqueFd(::open((dir_ / name_).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // No thread to be had: the whole file is filled before the first read.
    if (!worker_.start([this] { fill(); })) fill();
}

PackedFill::~PackedFill() {
    // A run that stops before finish() wants no more of the file.
    progress_.cancel();
    if (worker_.joinable()) worker_.join();
}

void PackedFill::fill() {
    UniqueFd file(::open((dir_ / name_).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    bool ok = file.get() >= 0 && inflateInto(file.get(), packed_);
    ok_ = file.close() && ok;
    progress_.finish();  // inflateInto may have stopped before it began
}

bool PackedFill::inflateInto(int fd, const ScanRecord& record) {
    ++archiveOpens_;
    ZipHandle archive = openArchiveForReading(archive_);
    if (!archive) return false;
    // Of two members that share the name, the later: its file is the one left packed.
    const auto found = lastMemberNamed(archive.get(), name_);
    if (!found) return false;
    const zip_uint64_t index = *found;
    zip_stat_t st;
    zip_stat_init(&st);
    constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
    if (zip_stat_index(archive.get(), index, 0, &st) != 0 || (st.valid & kNeeded) != kNeeded ||
        st.comp_method != ZIP_CM_DEFLATE || !record.describes(st.crc, st.size, st.comp_size)) {
        return false;
    }
    std::vector<StreamSegment> segments;
    zip_uint16_t length = 0;
    const zip_uint8_t* field =
        zip_file_extra_field_get_by_id(archive.get(), index, kStreamFieldId, 0, &length, ZIP_FL_CENTRAL);
    if (key_ && field != nullptr) {
        auto trusted = trustedStreamSegments({field, length}, *key_, st.crc, st.size, st.comp_size);
        if (trusted) segments = std::move(*trusted);
    }
    struct stat before {};
    if (::fstat(fd, &before) != 0) return false;
    // A stream written here: without segments it is one, ended as every such
    // stream. One that the unpack found whole in a pass of its own (a BBS's)
    // ends where its record says, and is inflated in one piece.
    const StreamEnd end = endOfWrittenStream(st.comp_size);
    const bool writtenHere = st.comp_size >= kEmptyFinalBlock.size() && record.lastBlockBit == end.lastBlockBit &&
                             record.endBit == end.endBit;
    if (segments.empty() && !writtenHere) {
        if (!inflateWholeInto(archive.get(), index, record.summary, fd, progress_)) return false;
    } else {
        const SegmentedInflate inflated = inflateSegmentsInto(archive_, index, record.summary, segments, fd, {}, &progress_);
        archiveOpens_ += inflated.archiveOpens;
        if (!inflated.ok) return false;
    }
    // The file keeps the member's date, which validation gave it.
    const std::array<timespec, 2> times{before.st_atim, before.st_mtim};
    return ::futimens(fd, times.data()) == 0;
}

bool PackedFill::read(std::uint64_t at, std::span<std::uint8_t> into, const base::Yield& yield) {
    if (reader_.get() < 0 || !progress_.waitFor(at, into.size(), yield)) return false;
    // Straight from the file: a buffer read ahead could hold bytes not yet filled.
    for (std::size_t done = 0; done < into.size();) {
        const ssize_t n = ::pread(reader_.get(), into.data() + done, into.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::uint32_t> PackedFill::crcOf(std::uint64_t from, std::uint64_t to, const base::Yield& yield) {
    return progress_.crcOf(from, to, yield);
}

bool PackedFill::finish(const base::Yield& yield) {
    // The worker's last step is to let waiting readers go; it is joined right after.
    (void)progress_.waitFor(UINT64_MAX - 1, 1, yield);
    if (worker_.joinable()) worker_.join();
    return ok_;
}

}  // namespace pakmeld::rebuild
