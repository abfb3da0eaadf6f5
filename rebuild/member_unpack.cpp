#include "rebuild/member_unpack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii_case.h"
#include "base/file_ops.h"
#include "base/io_fault.h"
#include "base/temp_file.h"
#include "base/unique_fd.h"
#include "rebuild/deflate_append.h"
#include "rebuild/plain_inflate.h"
#include "rebuild/segment_inflate.h"
#include "rebuild/stream_field.h"
#include "rebuild/zip_handles.h"

namespace pakmeld::rebuild {

namespace {

// False for a member whose Unix mode says it is a link, a device or a directory.
bool isPlainFileMember(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
    if (opsys != ZIP_OPSYS_UNIX) return true;
    const mode_t type = (attributes >> 16) & S_IFMT;
    return type == 0 || type == S_IFREG;
}

using base::injectedFault;
using base::IoOp;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kYieldEvery = 4 * 1024 * 1024;

// The member's private extra field, as the central directory holds it.
std::optional<std::span<const std::uint8_t>> streamFieldOf(zip_t* archive, zip_uint64_t index) {
    zip_uint16_t length = 0;
    const zip_uint8_t* field =
        zip_file_extra_field_get_by_id(archive, index, kStreamFieldId, 0, &length, ZIP_FL_CENTRAL);
    if (field == nullptr) return std::nullopt;
    return std::span<const std::uint8_t>(field, length);
}

class MemberUnpacker {
public:
    MemberUnpacker(const MemberUnpack& request, const zip_stat_t& st) : r_(request), st_(st) {}

    MemberUnpacked run() {
        MemberUnpacked result;
        if (!copyMember(result.record)) {
            result.fault = fault_ != MemberUnpackFault::None ? fault_ : MemberUnpackFault::Damaged;
        }
        result.statistics = statistics_;
        return result;
    }

private:
    enum class Segmented { No, Inflated, Failed };

    // Inflates on every core a member written here in segments, as its field made
    // with the key says. Failed: it is, but that failed, and the file must be
    // emptied for the member to be inflated as any other.
    Segmented inflateSegments(std::optional<ScanRecord>* record) {
        if (!r_.segmentsKey) return Segmented::No;
        const auto field = streamFieldOf(r_.archive, r_.index);
        if (!field) return Segmented::No;
        const base::StreamKey& key = *r_.segmentsKey;
        const auto segments = trustedStreamSegments(*field, key, st_.crc, st_.size, st_.comp_size);
        if (!segments || segments->empty()) return Segmented::No;
        const DeflateSummary summary{.compressedSize = st_.comp_size, .uncompressedSize = st_.size, .crc = st_.crc};
        const SegmentedInflate inflated = inflateSegmentsInto(r_.archivePath, r_.index, summary, *segments, r_.fd, r_.yield);
        statistics_.archiveOpens += inflated.archiveOpens;
        if (!inflated.ok) return Segmented::Failed;
        ++statistics_.segmentedInflates;
        // The record that a scan would find is the one the field vouches for.
        if (record != nullptr) *record = trustedStreamField(*field, key, st_.crc, st_.size, st_.comp_size);
        return Segmented::Inflated;
    }

    // Notes a failed write into the file; returns false.
    bool writeFailed() {
        fault_ = MemberUnpackFault::WriteFailed;
        return false;
    }

    // A member that can't be read is damaged unless the system failed to read it.
    bool unreadable(int zipError) {
        if (isSystemReadError(zipError)) fault_ = MemberUnpackFault::ReadFailed;
        return false;
    }

    void written(std::size_t n) {
        sinceYield_ += n;
        if (sinceYield_ >= kYieldEvery) {
            sinceYield_ = 0;
            if (r_.yield) r_.yield();
        }
    }

    // A deflated member is inflated here, from its raw bytes, by the fastest
    // inflater; libzip's own inflate is left for what lacks the sizes and CRC.
    bool inflatesHere() const {
        constexpr zip_uint64_t kNeeded = ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
        return st_.comp_method == ZIP_CM_DEFLATE && (st_.valid & kNeeded) == kNeeded;
    }

    // A large one whose record is wanted is inflated by the pass that also finds
    // what a rebuild needs to append to it.
    bool scansHere() const { return r_.wantRecord && st_.size >= kLargeMemberFrom; }

    bool copyMember(std::optional<ScanRecord>& record) {
        if (injectedFault(IoOp::Read)) return unreadable(ZIP_ER_READ);
        if (inflatesHere()) return inflateMember(scansHere() ? &record : nullptr);
        ZipFileHandle member(zip_fopen_index(r_.archive, r_.index, 0));
        if (!member) return unreadable(zip_error_code_zip(zip_get_error(r_.archive)));
        std::vector<char> buffer(kChunk);
        std::uint64_t total = 0;
        for (;;) {
            // Read until libzip reports the end: it checks the CRC only there.
            const zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
            if (n < 0) return unreadable(zip_error_code_zip(zip_file_get_error(member.get())));
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            // A member that inflates beyond its declared size is damaged.
            if (total > st_.size) return false;
            if (!base::writeAll(r_.fd, buffer.data(), static_cast<std::size_t>(n))) return writeFailed();
            written(static_cast<std::size_t>(n));
        }
        return total == st_.size;
    }

    // With `record` null, no record is looked for.
    bool inflateMember(std::optional<ScanRecord>* record) {
        switch (inflateSegments(record)) {
            case Segmented::Inflated:
                return true;
            case Segmented::Failed:
                if (::ftruncate(r_.fd, 0) != 0) return writeFailed();
                break;
            case Segmented::No:
                break;
        }
        ZipFileHandle member(zip_fopen_index(r_.archive, r_.index, ZIP_FL_COMPRESSED));
        if (!member) return unreadable(zip_error_code_zip(zip_get_error(r_.archive)));
        int readFailure = ZIP_ER_OK;
        const ByteSource raw = [&](std::span<std::uint8_t> into) -> std::int64_t {
            const zip_int64_t n = zip_fread(member.get(), into.data(), into.size());
            if (n < 0) readFailure = zip_error_code_zip(zip_file_get_error(member.get()));
            return n;
        };
        std::uint64_t total = 0;
        bool refused = false;
        const ByteSink out = [&](std::span<const std::uint8_t> bytes) {
            total += bytes.size();
            // A member that inflates beyond its declared size is damaged: the scan stops.
            if (total > st_.size) return false;
            if (!base::writeAll(r_.fd, bytes.data(), bytes.size())) {
                refused = true;
                return false;
            }
            written(bytes.size());
            return true;
        };
        if (record == nullptr) {
            // Written here (with the yields) while a worker inflates the next bytes;
            // a small member takes less time than starting the worker would.
            const PlainInflate plain =
                st_.size < kLargeMemberFrom ? inflatePlain(raw, out) : inflatePlainBeside(raw, out);
            return inflated(plain.fault, plain.summary, refused, readFailure);
        }
        // One pass of the fastest inflater finds the record as it unpacks; a stream
        // it can't place the last block of is read a second time, without output.
        bool first = true;
        const DeflateScan scan = scanStream(
            [&]() -> ByteSource {
                if (std::exchange(first, false)) return raw;
                return rawMember(readFailure);
            },
            &out);
        if (!inflated(scan.fault, scan.summary, refused, readFailure)) return false;
        if (scan.ok() && scan.summary.compressedSize == st_.comp_size) *record = scanRecordOf(scan);
        return true;
    }

public:
    // The member's raw deflate bytes, from a handle of their own; a failure to
    // open or read them goes into `readFailure`.
    ByteSource rawMember(int& readFailure) {
        auto member = std::make_shared<ZipFileHandle>(zip_fopen_index(r_.archive, r_.index, ZIP_FL_COMPRESSED));
        if (!*member) readFailure = zip_error_code_zip(zip_get_error(r_.archive));
        return [member, &readFailure](std::span<std::uint8_t> into) -> std::int64_t {
            if (!*member) return -1;
            const zip_int64_t n = zip_fread(member->get(), into.data(), into.size());
            if (n < 0) readFailure = zip_error_code_zip(zip_file_get_error(member->get()));
            return n;
        };
    }

    // The pass of scannedRecordOf.
    std::optional<ScanRecord> scanWhole() {
        if (injectedFault(IoOp::Read)) return std::nullopt;
        int readFailure = ZIP_ER_OK;
        std::uint64_t total = 0;
        const ByteSink counted = [&](std::span<const std::uint8_t> bytes) {
            total += bytes.size();
            if (total > st_.size) return false;  // more than it declares: damaged
            written(bytes.size());  // for the yields, as the bytes of a file
            return true;
        };
        const DeflateScan scan = scanStream([&] { return rawMember(readFailure); }, &counted);
        if (!scan.ok() || scan.summary.uncompressedSize != st_.size || scan.summary.crc != st_.crc ||
            scan.summary.compressedSize != st_.comp_size) {
            return std::nullopt;
        }
        return scanRecordOf(scan);
    }

private:
    // Whether an inflate that ended with `fault` and `summary` gave the member whole.
    bool inflated(DeflateFault fault, const DeflateSummary& summary, bool refused, int readFailure) {
        if (refused) return writeFailed();
        if (fault == DeflateFault::ReadFailed) return unreadable(readFailure);
        // Bytes after the end of the stream are passed over, as libzip does when it inflates.
        const bool whole = fault == DeflateFault::None || fault == DeflateFault::TrailingData;
        return whole && summary.uncompressedSize == st_.size && summary.crc == st_.crc;
    }

    const MemberUnpack& r_;
    const zip_stat_t& st_;
    MemberUnpackFault fault_ = MemberUnpackFault::None;
    std::uint64_t sinceYield_ = 0;
    base::RebuildStatistics statistics_;
};

}  // namespace

std::uint64_t memberCount(zip_t* archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

MemberEntry memberEntryAt(zip_t* archive, std::uint64_t index) {
    MemberEntry entry{.index = index};
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) return entry;
    entry.name = st.name;
    // libzip reads a name with control characters as CP 437 and turns them into
    // symbols, so the caller may judge the raw name too.
    if (const char* raw = zip_get_name(archive, index, ZIP_FL_ENC_RAW)) entry.rawName = raw;
    if (st.valid & ZIP_STAT_SIZE) entry.size = st.size;
    if (st.valid & ZIP_STAT_MTIME) entry.mtime = st.mtime;
    constexpr zip_uint64_t kDescribed = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    entry.described = (st.valid & kDescribed) == kDescribed;
    entry.encrypted = st.encryption_method != ZIP_EM_NONE;
    entry.storedOrDeflated = st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE;
    entry.deflated = st.comp_method == ZIP_CM_DEFLATE;
    constexpr zip_uint64_t kCheckable = ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE | ZIP_STAT_SIZE;
    entry.checkable = (st.valid & kCheckable) == kCheckable;
    entry.plainFile = isPlainFileMember(archive, index);
    return entry;
}

MemberUnpacked unpackMember(const MemberUnpack& request) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(request.archive, request.index, 0, &st) != 0) {
        return {.fault = MemberUnpackFault::Damaged, .record = std::nullopt, .statistics = {}};
    }
    return MemberUnpacker(request, st).run();
}

std::optional<ScanRecord> scannedRecordOf(const MemberUnpack& request) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(request.archive, request.index, 0, &st) != 0) return std::nullopt;
    return MemberUnpacker(request, st).scanWhole();
}

std::optional<ScanRecord> trustedStreamOf(zip_t* archive, std::uint64_t index, const base::StreamKey& key) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) return std::nullopt;
    constexpr zip_uint64_t kNeeded = ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
    if (st.comp_method != ZIP_CM_DEFLATE || (st.valid & kNeeded) != kNeeded) return std::nullopt;
    const auto field = streamFieldOf(archive, index);
    if (!field) return std::nullopt;
    return trustedStreamField(*field, key, st.crc, st.size, st.comp_size);
}

DirectoryUnpack::DirectoryUnpack(zip_t* archive, std::filesystem::path archivePath, std::filesystem::path dir,
                                 base::Yield yield, MemberStreams known)
    : archive_(archive),
      archivePath_(std::move(archivePath)),
      dir_(std::move(dir)),
      yield_(std::move(yield)),
      streams_(std::move(known)) {
    // Links count: a member replaces a link of its name, never writes through it.
    std::error_code ec;
    std::map<std::string, std::vector<std::string>> found;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::symlink) continue;
        const std::string n = it->path().filename().string();
        found[base::lowerAscii(n)].push_back(n);
    }
    if (!ec) spellings_ = std::move(found);
}

DirectoryUnpack::Written DirectoryUnpack::write(const MemberEntry& entry, const std::string& name, bool wantRecord,
                                                const std::optional<base::StreamKey>& segmentsKey) {
    Written result;
    auto wrote = [&](bool ok) {
        if (!ok) result.writeFailed = true;
        return ok;
    };
    base::TempFile temp = base::createTempFile(dir_, ".pakmeld-unpack-");
    if (temp.fd < 0) {
        wrote(false);
        return result;
    }
    const MemberUnpacked unpacked = unpackMember({.archive = archive_,
                                                  .archivePath = archivePath_,
                                                  .index = entry.index,
                                                  .fd = temp.fd,
                                                  .wantRecord = wantRecord,
                                                  .segmentsKey = segmentsKey,
                                                  .yield = yield_});
    statistics_ += unpacked.statistics;
    // A failure of the system is noted as such, not as the member's fault.
    if (unpacked.fault == MemberUnpackFault::ReadFailed) result.readFailed = true;
    if (unpacked.fault == MemberUnpackFault::WriteFailed) result.writeFailed = true;
    bool ok = unpacked.fault == MemberUnpackFault::None;
    if (ok && entry.mtime) {
        // Unpacked files keep the member's date, so a rebuilt archive keeps it too.
        const std::array<timespec, 2> times{timespec{*entry.mtime, 0}, timespec{*entry.mtime, 0}};
        ok = wrote(::futimens(temp.fd, times.data()) == 0);
    }
    ok = wrote(::close(temp.fd) == 0) && ok;
    ok = ok && wrote(base::renameFile(temp.path, dir_ / name));
    if (!ok) {
        ::unlink(temp.path.c_str());  // best effort: the member already failed
        return result;
    }
    if (!wrote(removeOtherSpellings(name))) return result;
    // The file of an earlier member of this name may have been left packed: its
    // record must go, or a rebuild would fill this file with that member's bytes.
    dropStream(streams_, name, MemberStream::Kind::Packed);
    if (unpacked.record) keepStream(streams_, name, MemberStream::Kind::Scanned, *unpacked.record);
    result.ok = true;
    return result;
}

bool DirectoryUnpack::leavePacked(const MemberEntry& entry, const std::string& name, const ScanRecord& packed) {
    base::TempFile temp = base::createTempFile(dir_, ".pakmeld-unpack-");
    bool ok = temp.fd >= 0 && ::ftruncate(temp.fd, static_cast<off_t>(entry.size.value_or(0))) == 0;
    if (ok && entry.mtime) {
        const std::array<timespec, 2> times{timespec{*entry.mtime, 0}, timespec{*entry.mtime, 0}};
        ok = ::futimens(temp.fd, times.data()) == 0;
    }
    if (temp.fd >= 0) ok = ::close(temp.fd) == 0 && ok;
    ok = ok && base::renameFile(temp.path, dir_ / name) && removeOtherSpellings(name);
    if (ok) {
        ++statistics_.membersLeftPacked;
        keepStream(streams_, name, MemberStream::Kind::Packed, packed);
    } else if (temp.fd >= 0) {
        // Best effort: the member is written instead, over whatever is left.
        (void)::unlink(temp.path.c_str());
    }
    return ok;
}

std::optional<ScanRecord> DirectoryUnpack::scannedRecord(const MemberEntry& entry) const {
    return scannedRecordOf({.archive = archive_,
                            .archivePath = archivePath_,
                            .index = entry.index,
                            .fd = -1,
                            .wantRecord = true,
                            .segmentsKey = std::nullopt,
                            .yield = yield_});
}

// Removes the files of the directory whose names differ from `name` only by case.
bool DirectoryUnpack::removeOtherSpellings(const std::string& name) {
    if (!spellings_) return base::removeCaseVariants(dir_, name);  // the directory could not be listed
    std::vector<std::string>& known = (*spellings_)[base::lowerAscii(name)];
    bool ok = true;
    for (const std::string& other : known) {
        if (other != name && !base::removeFile(dir_ / other)) ok = false;
    }
    known = {name};
    return ok;
}

bool isSystemReadError(int zipError) {
    return zipError == ZIP_ER_READ || zipError == ZIP_ER_SEEK || zipError == ZIP_ER_OPEN || zipError == ZIP_ER_MEMORY;
}

}  // namespace pakmeld::rebuild
