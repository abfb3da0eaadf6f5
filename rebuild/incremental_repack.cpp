#include "rebuild/incremental_repack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/ascii_case.h"
#include "base/io_fault.h"
#include "base/temp_file.h"
#include "base/unique_fd.h"
#include "base/worker_threads.h"
#include "rebuild/continuation_beside.h"
#include "rebuild/deflate_append.h"
#include "rebuild/parallel_deflate.h"
#include "rebuild/stream_splice.h"
#include "rebuild/zip_handles.h"
#include "rebuild/zlib_streams.h"

namespace pakmeld::rebuild {

using base::UniqueFd;

namespace fs = std::filesystem;
using base::injectedFault;
using base::IoOp;

bool RepackPlan::oldMemberMismatched() const {
    return std::any_of(members.begin(), members.end(),
                       [](const PlannedMember& m) { return m.mismatch && m.mismatch->load(); });
}

bool PlanTemporaries::holds(const fs::path& path) const {
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
}

void PlanTemporaries::removeAll() {
    // Best effort, past the seam: these are our own scratch files, and one left
    // behind bears the archive's temporary prefix, so the next rebuild sweeps it.
    for (const fs::path& path : paths_) (void)::unlink(path.c_str());
    paths_.clear();
}

namespace {

// A file from this size counts as one parallel deflate when kDeflateBudget is shared out.
constexpr std::uint64_t kParallelFrom = std::uint64_t{4} << 20;
// Files planned side by side. Each parallel deflate among them gets its share
// of kDeflateBudget, so the rebuild stays well below 64 MB whatever the sizes:
// the chunks in flight fill it whenever reading outpaces deflating, and each
// deflate's threads hold their zlib states (about 4 MB on 15 cores) besides.
constexpr unsigned kMaxWorkers = 3;
constexpr std::size_t kDeflateBudget = std::size_t{32} << 20;
// Small chunks, so that many are in flight within the budget: a core that
// finishes early finds the next one waiting.
constexpr std::size_t kDeflateChunk = std::size_t{256} << 10;
constexpr std::size_t kReadSlice = 256 * 1024;

struct OldMember {
    zip_uint64_t index = 0;
    std::uint64_t size = 0;
    std::uint64_t compressedSize = 0;
    std::uint32_t crc = 0;
    std::vector<std::uint8_t> streamField;  // its own, as it lies in the central directory
};

// The member's private extra field; empty when it has none.
std::vector<std::uint8_t> streamFieldOf(zip_t* archive, zip_uint64_t index) {
    zip_uint16_t length = 0;
    const zip_uint8_t* data = zip_file_extra_field_get_by_id(archive, index, kStreamFieldId, 0, &length, ZIP_FL_CENTRAL);
    if (data == nullptr) return {};
    return {data, data + length};
}

// The deflated, unencrypted members of the old archive by bare name without regard
// to case. Of two that share a name only the later counts, as its file is the one
// an unpack leaves: when it can't be used, the earlier is not used either. Whether
// one really holds the file of its name is for its size and CRC to tell.
std::map<std::string, OldMember> usableOldMembers(zip_t* old) {
    std::map<std::string, std::optional<OldMember>> last;
    if (old == nullptr) return {};
    const zip_int64_t count = zip_get_num_entries(old, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(old, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
        const std::string key = base::lowerAscii(bareMemberName(st.name));
        if (key.empty()) continue;
        constexpr zip_uint64_t kNeeded =
            ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        const bool usable = (st.valid & kNeeded) == kNeeded && st.comp_method == ZIP_CM_DEFLATE &&
                            st.encryption_method == ZIP_EM_NONE;
        last[key] = usable ? std::optional(OldMember{index, st.size, st.comp_size, st.crc, streamFieldOf(old, index)})
                           : std::nullopt;
    }
    std::map<std::string, OldMember> found;
    for (auto& [key, member] : last) {
        if (member) found.emplace(key, std::move(*member));
    }
    return found;
}

// One file that needs work beyond handing it to libzip.
struct Job {
    std::size_t member = 0;  // its place in the plan
    std::uint64_t size = 0;
    std::filesystem::path path;  // of the file, opened only while the job runs
    UniqueFd file;
    std::optional<OldMember> old;
    // The running thread's own handle on the old archive (libzip handles are not
    // shared between threads); one per thread, not per job, as each handle holds the
    // archive's whole directory.
    zip_t* oldArchive = nullptr;
    UniqueFd out;                // the temporary that takes deflate data, when one may be needed
    std::optional<ScanRecord> record;  // the old member's, when one describes it
    // The file's beginning was left packed: its packed record, when sound.
    bool packed = false;
    std::optional<ScanRecord> packedRecord;
    std::string failure;
    bool unpackFirst = false;  // failed as a packed file that must be unpacked first
    bool continuationTaken = false;  // planned with `copy`'s continuation
    std::uint64_t scans = 0;         // of the old member, block by block
    const DeflatedCopy* copy = nullptr;  // its deflate data made as it was written
};

// Reads `fd` from `offset` on; sets `failed` when a read fails.
ByteSource fileReader(int fd, std::uint64_t offset, bool& failed) {
    return [fd, offset, &failed](std::span<std::uint8_t> into) mutable -> std::int64_t {
        for (;;) {
            const ssize_t n = ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed = true;
                return -1;
            }
            offset += static_cast<std::uint64_t>(n);
            return n;
        }
    };
}

ByteSink fileWriter(int fd, bool& failed) {
    return [fd, &failed](std::span<const std::uint8_t> bytes) {
        if (base::writeAll(fd, bytes.data(), bytes.size())) return true;
        failed = true;
        return false;
    };
}

// Passes bytes on to `sink`, keeping the CRC of all it took in `crc`.
ByteSink crcKeeping(ByteSink sink, std::uint32_t& crc) {
    return [sink = std::move(sink), &crc](std::span<const std::uint8_t> bytes) {
        crc = crcOf(crc, bytes.data(), bytes.size());
        return sink(bytes);
    };
}

// A member's raw deflate bytes; the source fails when the member can't be opened.
ByteSource compressedMember(zip_t* archive, zip_uint64_t index) {
    std::shared_ptr<zip_file_t> member(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED), [](zip_file_t* f) {
        // Raw reads check nothing at the close: its result tells nothing new.
        if (f != nullptr) (void)zip_fclose(f);
    });
    return [member](std::span<std::uint8_t> into) -> std::int64_t {
        return member ? zip_fread(member.get(), into.data(), into.size()) : -1;
    };
}

// A member's raw deflate bytes from `offset` on; the source fails when the member
// can't be opened there.
ByteSource compressedMemberFrom(zip_t* archive, zip_uint64_t index, std::uint64_t offset) {
    std::shared_ptr<zip_file_t> member(zip_fopen_index(archive, index, ZIP_FL_COMPRESSED), [](zip_file_t* f) {
        if (f != nullptr) (void)zip_fclose(f);  // as in compressedMember
    });
    if (member && zip_fseek(member.get(), static_cast<zip_int64_t>(offset), SEEK_SET) != 0) member.reset();
    return [member](std::span<std::uint8_t> into) -> std::int64_t {
        return member ? zip_fread(member.get(), into.data(), into.size()) : -1;
    };
}

// Passes the bytes of `source` on, keeping the last one it gave in `last`.
ByteSource lastByteKeeping(ByteSource source, std::optional<std::uint8_t>& last) {
    return [source = std::move(source), &last](std::span<std::uint8_t> into) -> std::int64_t {
        const std::int64_t n = source(into);
        if (n > 0) last = into[static_cast<std::size_t>(n) - 1];
        return n;
    };
}

// The CRC of the next `length` bytes of `read`; nullopt when they can't be read whole.
std::optional<std::uint32_t> crcOfNext(const ByteSource& read, std::uint64_t length) {
    std::vector<std::uint8_t> buffer(kReadSlice);
    std::uint32_t crc = 0;
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        const std::int64_t n = read({buffer.data(), want});
        if (n <= 0) return std::nullopt;
        crc = crcOf(crc, buffer.data(), static_cast<std::size_t>(n));
        length -= static_cast<std::uint64_t>(n);
    }
    return crc;
}

std::optional<std::uint32_t> crcOfPrefix(int fd, std::uint64_t length) { return crcOfFileRange(fd, 0, length); }

// The (at most kDeflateWindow) bytes of `fd` before `offset`; nullopt when they can't be read.
std::optional<std::vector<std::uint8_t>> windowBefore(int fd, std::uint64_t offset) {
    const std::uint64_t length = std::min<std::uint64_t>(offset, kDeflateWindow);
    std::vector<std::uint8_t> window(static_cast<std::size_t>(length));
    bool failed = false;
    const ByteSource read = fileReader(fd, offset - length, failed);
    for (std::size_t got = 0; got < window.size();) {
        const std::int64_t n = read({window.data() + got, window.size() - got});
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return window;
}

class JobRunner {
public:
    JobRunner(RepackPlan& plan, std::size_t maxInFlight, const StreamKey* key)
        : plan_(plan), maxInFlight_(maxInFlight), key_(key) {}

    // `oldArchive`: the thread's handle on the old archive, null when there is none.
    void run(Job& job, zip_t* oldArchive) {
        job.oldArchive = oldArchive;
        if (!oldArchive) job.old.reset();  // an old archive that won't open again is as good as none
        try {
            PlannedMember& member = plan_.members[job.member];
            if (job.packed) {
                // Never written out: the deflate data made as its bytes went by is the member.
                if (takeVouchedCopy(job, member)) return;
                // Its bytes are not all there: it is continued from the old member or not at all.
                if (!openFile(job, member) || !takeFromPacked(job, member)) packedUnusable(job, member);
                return;
            }
            if (!job.old && job.size < kLargeMemberFrom) {
                member.kind = PlannedMember::Kind::Compress;  // libzip compresses it
                return;
            }
            // Opened here, not while planning: an archive of many members would
            // otherwise hold a descriptor for each at once.
            if (!openFile(job, member)) return;
            if (job.old && (job.record ? takeFromRecord(job, member) : takeFromOld(job, member))) return;
            if (job.copy != nullptr && job.failure.empty() && takeCopy(job, member)) return;
            if (job.failure.empty()) compressWhole(job, member);
        } catch (const std::exception& e) {
            // Out of memory, mostly: the rebuild fails and the old archive stays.
            job.failure = plan_.members[job.member].name + ": " + e.what();
        }
    }

    // Whatever the job did: its descriptors go, its deflate data stays under its name.
    static void finish(Job& job) {
        job.file = UniqueFd();
        if (job.out.get() >= 0 && !job.out.close() && job.failure.empty()) job.failure = "write " + job.path.string();
        job.oldArchive = nullptr;
    }

private:
    static bool openFile(Job& job, const PlannedMember& member) {
        job.file = UniqueFd(::open(job.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (job.file.get() >= 0) return true;
        job.failure = "open " + member.name;
        return false;
    }

    static void packedUnusable(Job& job, const PlannedMember& member) {
        if (job.failure.empty()) job.failure = member.name + ": its packed beginning can't be continued";
        job.unpackFirst = true;
    }

    // The file is the old member's bytes unchanged: libzip copies its compressed bytes
    // later. They are checked now against the CRC a record gives of them, in place of
    // a full inflate; false when they don't fit it.
    static bool copyUnchanged(const Job& job, PlannedMember& member, std::uint32_t compressedCrc) {
        const OldMember& old = *job.old;
        const auto crc = crcOfNext(compressedMember(job.oldArchive, old.index), old.compressedSize);
        if (!crc || *crc != compressedCrc) return false;
        member.kind = PlannedMember::Kind::CopyOld;
        member.oldIndex = old.index;
        member.streamField = old.streamField;
        return true;
    }

    // True when the packed file was planned from the old member its record describes.
    bool takeFromPacked(Job& job, PlannedMember& member) {
        if (!job.old || !job.packedRecord) return false;
        const OldMember& old = *job.old;
        const ScanRecord& packed = *job.packedRecord;
        if (!packed.describes(old.crc, old.size, old.compressedSize) || job.size < old.size) return false;
        if (job.size == old.size) return copyUnchanged(job, member, packed.compressedCrc);
        // A stream written here ends in the empty final block at its known bits;
        // the bytes before it are checked against the record's CRC as they are copied.
        const StreamEnd end = endOfWrittenStream(old.compressedSize);
        if (packed.lastBlockBit != end.lastBlockBit || packed.endBit != end.endBit ||
            packed.lastBlockOffset != old.size) {
            return takeFromScannedPacked(job, member, packed);
        }
        std::array<std::uint8_t, kEmptyFinalBlock.size() + 1> ending{};
        const ByteSource tail =
            compressedMemberFrom(job.oldArchive, old.index, old.compressedSize - kEmptyFinalBlock.size());
        if (tail(ending) != static_cast<std::int64_t>(kEmptyFinalBlock.size()) ||
            !std::equal(kEmptyFinalBlock.begin(), kEmptyFinalBlock.end(), ending.begin())) {
            return false;
        }
        // The texts before the append are not at hand: the continuation refers back to none of them.
        DeflateScan scan = scanFromRecord(packed);
        return appendToOld(job, member, scan, kEmptyFinalBlock.back());
    }

    // The old stream's partial last byte, which the splice merges into the
    // continuation (0 when the stream ends on a byte); nullopt when it can't be read.
    std::optional<std::uint8_t> partialLastByte(Job& job, std::uint64_t endBit) {
        if (endBit % 8 == 0) return std::uint8_t{0};
        const OldMember& old = *job.old;
        std::optional<std::uint8_t> lastByte;
        const ByteSource tail =
            lastByteKeeping(compressedMemberFrom(job.oldArchive, old.index, old.compressedSize - 1), lastByte);
        std::uint8_t probe[2];
        if (tail({probe, sizeof probe}) != 1) return std::nullopt;
        return lastByte;
    }

    // A stream that the unpack inflated once without writing it out (as a BBS
    // wrote it): its last block lies where that pass found it, and the splice
    // checks the bytes before it against the record's CRC, and its BFINAL bit,
    // as they are copied. The continuation refers back to none of the texts.
    bool takeFromScannedPacked(Job& job, PlannedMember& member, const ScanRecord& packed) {
        const OldMember& old = *job.old;
        if (packed.lastBlockBit >= packed.endBit || (packed.endBit + 7) / 8 != old.compressedSize ||
            packed.lastBlockOffset > old.size) {
            return false;
        }
        const auto lastByte = partialLastByte(job, packed.endBit);
        if (!lastByte) return false;
        return appendToOld(job, member, scanFromRecord(packed), *lastByte);
    }

    // True when the member was planned from the old one, or the job failed.
    bool takeFromOld(Job& job, PlannedMember& member) {
        const OldMember& old = *job.old;
        // The member's data is checked whole, so a damaged one is never carried
        // over. That scan runs beside the pass over the file's prefix, and is
        // abandoned when the prefix turns out to differ.
        std::atomic<bool> abandon{false};
        const ByteSource reader = compressedMember(job.oldArchive, old.index);
        const ByteSource oldData = [&](std::span<std::uint8_t> into) -> std::int64_t {
            return abandon.load() ? -1 : reader(into);
        };
        base::BackgroundValue<DeflateScan> scanning;
        // With no thread to be had the scan follows the prefix pass.
        if (scanning.start([&] { return scanDeflate(oldData); })) ++job.scans;
        const auto prefixCrc = crcOfPrefix(job.file.get(), old.size);
        abandon = !prefixCrc || *prefixCrc != old.crc;
        if (abandon) {
            if (scanning.valid()) (void)scanning.get();  // a fault that only says it was abandoned
            return prefixCrc ? false : fail(job, "read " + member.name);
        }
        if (!scanning.valid()) ++job.scans;
        const DeflateScan scan = scanning.valid() ? scanning.get() : scanDeflate(oldData);
        if (!scan.ok() || scan.summary.uncompressedSize != old.size || scan.summary.crc != old.crc ||
            scan.summary.compressedSize != old.compressedSize) {
            return false;
        }
        if (job.size == old.size) {
            member.kind = PlannedMember::Kind::CopyOld;
            member.oldIndex = old.index;
            member.streamField = old.streamField;
            return true;
        }
        const auto lastByte = partialLastByte(job, scan.endBit);
        if (!lastByte) return false;
        return appendToOld(job, member, scan, *lastByte);
    }

    // The same, with the old member known from its scan record instead of a scan.
    // The record is checked against the member's compressed bytes as they are
    // copied; whatever does not fit it makes the file compressed whole.
    bool takeFromRecord(Job& job, PlannedMember& member) {
        const OldMember& old = *job.old;
        const ScanRecord& record = *job.record;
        const auto prefixCrc = prefixCrcOf(job, old.size);
        if (!prefixCrc) return fail(job, "read " + member.name);
        if (*prefixCrc != old.crc) return false;
        if (job.size == old.size) return copyUnchanged(job, member, record.compressedCrc);
        // work2's file begins with the old member's bytes, as its CRC just showed: the
        // window before the old member's last block is read from there.
        DeflateScan scan = scanFromRecord(record);
        auto beforeLastBlock = windowBefore(job.file.get(), record.lastBlockOffset);
        const auto lastBlockCrc =
            crcOfFileRange(job.file.get(), record.lastBlockOffset, old.size - record.lastBlockOffset);
        if (!beforeLastBlock || !lastBlockCrc) return fail(job, "read " + member.name);
        const OldStreamCheck check{.compressedCrc = record.compressedCrc,
                                   .beforeLastBlock = std::move(*beforeLastBlock),
                                   .lastBlockCrc = *lastBlockCrc,
                                   .lastBlockSize = old.size - record.lastBlockOffset};
        // Only the last block is read now; the compressed bytes before it are
        // checked against the record's CRC as they are copied into the new archive.
        std::optional<std::uint8_t> lastByte;
        const ByteSource lastBlock =
            lastByteKeeping(compressedMemberFrom(job.oldArchive, old.index, record.lastBlockBit / 8), lastByte);
        if (!lastBlockFits(lastBlock, scan, check) || !lastByte) return false;
        return appendToOld(job, member, scan, *lastByte);
    }

    // Deflates the rest of the file as the continuation of the old member that `scan`
    // describes (whose last byte is `oldLastByte`); the old bytes are spliced in as
    // the archive is written.
    bool appendToOld(Job& job, PlannedMember& member, const DeflateScan& scan, std::uint8_t oldLastByte) {
        const OldMember& old = *job.old;
        bool readFailed = false, writeFailed = false;
        // What the new stream's CRC needs of the continuation: its first byte takes
        // the old stream's last bits when the archive is written.
        ContinuationTail tail;
        DeflateAppend appended;
        bool copiedHere = false;
        if (auto copied = copiedContinuation(job, scan)) {
            // Deflated beside the step that appended the bytes: only checked here.
            appended = std::move(copied->appended);
            tail = copied->tail;
            copiedHere = true;
        } else {
            const ByteSink file = fileWriter(job.out.get(), writeFailed);
            const ByteSink continuation = [&](std::span<const std::uint8_t> bytes) {
                tail.see(bytes);
                return file(bytes);
            };
            appended = deflateContinuation(scan, fileReader(job.file.get(), old.size, readFailed), continuation,
                                           deflateOptions(job.size - old.size));
        }
        if (readFailed) return fail(job, "read " + member.name);
        if (writeFailed) return fail(job, "write " + member.deflated.string());
        if (appended.ok() && !appended.unchanged && appended.summary.uncompressedSize == job.size && tail.first) {
            if (copiedHere) {
                member.deflated = job.copy->path;
                job.continuationTaken = true;
            }
            member.kind = PlannedMember::Kind::Spliced;
            member.oldIndex = old.index;
            member.summary = appended.summary;
            member.splice = SplicedOld{.compressedSize = old.compressedSize,
                                       .compressedCrc = scan.compressedCrc,
                                       .lastBlockBit = scan.lastBlockBit,
                                       .endBit = scan.endBit};
            member.mismatch = std::make_shared<std::atomic<bool>>(false);
            const ScanRecord record = writtenStreamRecord(
                appended.summary,
                splicedStreamCrc(member.splice, oldLastByte, *tail.first, tail.restCrc, tail.restSize));
            if (appended.summary.uncompressedSize >= kLargeMemberFrom) {
                std::vector<StreamSegment> segments = keptSegments(old);
                segments.insert(segments.end(), appended.segments.begin(), appended.segments.end());
                keepRecord(member, record, segments);
            } else if (job.packed) {
                // A small file left packed (a BBS's .DAT, found whole by one inflate) is
                // left so again after the rebuild, as the new member's: without its
                // record, the old one would stand for a member that is gone.
                member.record = record;
            }
            return true;
        }
        // The old member could not be continued after all: start the scratch file afresh.
        if (::ftruncate(job.out.get(), 0) != 0 || ::lseek(job.out.get(), 0, SEEK_SET) != 0) {
            return fail(job, "reset " + member.deflated.string());
        }
        return false;
    }

    static std::optional<CopiedContinuation> copiedContinuation(const Job& job, const DeflateScan& scan) {
        if (job.copy == nullptr) return std::nullopt;
        return continuationFromCopy(*job.copy, scan, job.file.get(), job.size);
    }

    // The CRC of the file's first `length` bytes: the one a continuation made beside
    // the append found, as the file was only appended to since; otherwise read now.
    static std::optional<std::uint32_t> prefixCrcOf(const Job& job, std::uint64_t length) {
        if (job.copy != nullptr && job.copy->continues && job.copy->continues->from == length &&
            job.copy->continues->prefixCrc) {
            return job.copy->continues->prefixCrc;
        }
        return crcOfPrefix(job.file.get(), length);
    }

    // True when the member was planned from the deflate data made as the file was
    // written, or the job failed. The file's bytes are checked against it here, as
    // the data's own stream is not inflated.
    bool takeCopy(Job& job, PlannedMember& member) {
        const DeflatedCopy& copy = *job.copy;
        // A continuation is no stream of its own.
        if (copy.continues || copy.summary.uncompressedSize != job.size) return false;
        const auto crc = crcOfPrefix(job.file.get(), job.size);
        if (!crc) return fail(job, "read " + member.name);
        if (*crc != copy.summary.crc) return false;
        return takeDeflatedData(copy, member);
    }

    // A file left packed whose record is that of its deflate data made as it was
    // written (a purge hands its kept texts to the deflate and writes no file): the
    // record stands for the bytes, which are not there to be read.
    bool takeVouchedCopy(Job& job, PlannedMember& member) {
        if (job.copy == nullptr || !job.packedRecord) return false;
        const DeflatedCopy& copy = *job.copy;
        const ScanRecord& packed = *job.packedRecord;
        const ScanRecord made = writtenStreamRecord(copy.summary, copy.compressedCrc);
        if (copy.continues || copy.summary.uncompressedSize != job.size ||
            !packed.describes(made.summary.crc, made.summary.uncompressedSize, made.summary.compressedSize) ||
            packed.compressedCrc != made.compressedCrc || packed.lastBlockBit != made.lastBlockBit ||
            packed.endBit != made.endBit || packed.lastBlockOffset != made.lastBlockOffset) {
            return false;
        }
        // The file's stream record stays, and the next fill inflates from the new member.
        return takeDeflatedData(copy, member);
    }

    // The copy's deflate data goes in as the member, if its file is still the one
    // of the size the deflate made.
    bool takeDeflatedData(const DeflatedCopy& copy, PlannedMember& member) {
        struct stat st {};
        if (::lstat(copy.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != copy.summary.compressedSize) {
            return false;
        }
        precompressed(member, copy.summary, copy.compressedCrc, copy.segments);
        member.deflated = copy.path;
        return true;
    }

    void compressWhole(Job& job, PlannedMember& member) {
        if (job.size < kLargeMemberFrom) {
            member.kind = PlannedMember::Kind::Compress;
            return;
        }
        bool readFailed = false, writeFailed = false;
        std::uint32_t writtenCrc = 0;
        // In segments, so that the next unpack of the member runs on every core.
        std::vector<StreamSegment> segments;
        const ParallelDeflate made = parallelDeflateInSegments(
            fileReader(job.file.get(), 0, readFailed), kSegmentEvery,
            crcKeeping(fileWriter(job.out.get(), writeFailed), writtenCrc), deflateOptions(job.size), segments);
        if (writeFailed) {
            job.failure = "write " + member.deflated.string();
        } else if (readFailed || !made.ok()) {
            job.failure = "deflate " + member.name;
        } else if (made.summary.uncompressedSize != job.size) {
            job.failure = member.name + " changed while it was packed";
        } else {
            precompressed(member, made.summary, writtenCrc, segments);
        }
    }

    // The member takes the deflate data written here, which ends as the next append wants it.
    void precompressed(PlannedMember& member, const DeflateSummary& summary, std::uint32_t compressedCrc,
                       std::span<const StreamSegment> segments = {}) {
        member.kind = PlannedMember::Kind::Precompressed;
        member.summary = summary;
        if (summary.uncompressedSize >= kLargeMemberFrom) {
            keepRecord(member, writtenStreamRecord(summary, compressedCrc), segments);
        }
    }

    // The old member's segments, which a stream appended to it keeps: the
    // continuation refers to nothing before it.
    std::vector<StreamSegment> keptSegments(const OldMember& old) const {
        if (key_ == nullptr) return {};
        auto segments = trustedStreamSegments(old.streamField, *key_, old.crc, old.size, old.compressedSize);
        return segments ? std::move(*segments) : std::vector<StreamSegment>{};
    }

    // The record of a stream written here goes beside its file, and with the key
    // into its extra field, with the segments it is made of.
    void keepRecord(PlannedMember& member, const ScanRecord& record, std::span<const StreamSegment> segments = {}) {
        member.record = record;
        if (key_ != nullptr) member.streamField = streamField(record, *key_, atMostFieldSegments(segments));
    }

    // Each append adds a segment: past what a field holds, every other start goes,
    // as two segments side by side still inflate on their own.
    static std::vector<StreamSegment> atMostFieldSegments(std::span<const StreamSegment> segments) {
        std::vector<StreamSegment> kept(segments.begin(), segments.end());
        while (kept.size() > kMaxStreamSegments) {
            std::vector<StreamSegment> halved;
            for (std::size_t i = 1; i < kept.size(); i += 2) halved.push_back(kept[i]);
            kept = std::move(halved);
        }
        return kept;
    }

    // For `length` bytes to deflate.
    ParallelDeflateOptions deflateOptions(std::uint64_t length) const {
        const unsigned threads = base::usableCores();
        return {.chunkSize = chunkSizeFor(length, threads, kDeflateChunk), .threads = threads,
                .maxInFlight = maxInFlight_};
    }

    static bool fail(Job& job, std::string reason) {
        job.failure = std::move(reason);
        return true;
    }

    RepackPlan& plan_;
    std::size_t maxInFlight_;
    const StreamKey* key_;
};

// Runs the jobs on up to kMaxWorkers threads and yields while they run. Each
// thread opens the old archive at `oldPath` (empty: none) once, for the first job
// that needs it. Returns how many opened it.
std::uint64_t runJobs(std::vector<Job>& jobs, JobRunner& runner, const fs::path& oldPath, const base::Yield& yield) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> opens{0};
    auto work = [&] {
        ZipHandle own;
        bool tried = false;
        for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            if (jobs[i].old && !tried && !oldPath.empty()) {
                tried = true;
                opens.fetch_add(1, std::memory_order_relaxed);
                own = openArchiveForReading(oldPath);
            }
            runner.run(jobs[i], own.get());
            JobRunner::finish(jobs[i]);
        }
    };
    base::runOnWorkers(static_cast<unsigned>(std::min<std::size_t>(jobs.size(), kMaxWorkers)), work, yield);
    return opens.load();
}

}  // namespace

RepackPlan prepareMembers(zip_t* old, const fs::path& oldPath, const fs::path& dir, const std::vector<std::string>& names,
                          const fs::path& tempDir, const std::string& tempPrefix, const base::Yield& yield,
                          const StreamKey* key, std::span<const DeflatedCopy> deflated, const MemberStreams& streams) {
    RepackPlan plan;
    const auto oldMembers = usableOldMembers(old);
    std::vector<Job> jobs;
    std::size_t parallelJobs = 0;
    plan.members.reserve(names.size());
    for (const std::string& name : names) {
        const fs::path file = dir / name;
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            plan.failure = "stat " + name;
            return plan;
        }
        PlannedMember& member = plan.members.emplace_back();
        member.name = name;
        member.mtime = st.st_mtim.tv_sec;

        const auto size = static_cast<std::uint64_t>(st.st_size);
        Job job;
        job.member = plan.members.size() - 1;
        job.size = size;
        job.path = file;
        if (const auto it = oldMembers.find(base::lowerAscii(name)); it != oldMembers.end() && it->second.size <= size) {
            job.old = it->second;
        }
        const bool large = size >= kLargeMemberFrom;
        // Whatever its size: libzip must never compress it from its bytes.
        const ScanRecord* packed = findStream(streams, name, MemberStream::Kind::Packed);
        job.packed = packed != nullptr;
        if (job.packed) job.packedRecord = *packed;
        // Tried after the old member: a file that only grew is appended to instead, and
        // may have its continuation deflated already (also when it was left packed).
        if (large) {
            const auto copy = std::find_if(deflated.begin(), deflated.end(),
                                           [&](const DeflatedCopy& c) { return c.name == name; });
            if (copy != deflated.end()) job.copy = &*copy;
        }
        if (!job.old && !large && !job.packed) continue;  // libzip compresses it

        if (injectedFault(IoOp::Open)) {
            plan.failure = "open " + name;
            return plan;
        }
        if (job.old && job.old->size >= kLargeMemberFrom) {
            // Unreadable or describing another member: there is none, and the member is scanned.
            if (const ScanRecord* record = findStream(streams, name, MemberStream::Kind::Scanned);
                record != nullptr && record->describes(job.old->crc, job.old->size, job.old->compressedSize)) {
                job.record = *record;
            }
        }
        if (large || job.packed || job.old->size < size) {
            base::TempFile temp = base::createTempFile(tempDir, tempPrefix);
            if (temp.fd < 0) {
                plan.failure = "temporary for " + name;
                return plan;
            }
            plan.temporaries.add(temp.path);
            job.out = UniqueFd(temp.fd);
            member.deflated = temp.path;
        }
        if (size >= kParallelFrom) ++parallelJobs;
        jobs.push_back(std::move(job));
    }

    // The longest first, so that the small ones fill in beside them.
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.size > b.size; });
    const std::size_t sideBySide = std::clamp<std::size_t>(parallelJobs, 1, kMaxWorkers);
    // A parallel deflate holds about (maxInFlight + 3) x 2 chunks.
    const std::size_t perDeflate = kDeflateBudget / sideBySide / (2 * kDeflateChunk);
    constexpr std::size_t kMostInFlight = ParallelDeflateOptions::kDefaultMaxInFlight;
    JobRunner runner(plan, std::clamp<std::size_t>(perDeflate, 5, kMostInFlight + 3) - 3, key);
    plan.statistics.archiveOpens += runJobs(jobs, runner, old != nullptr ? oldPath : fs::path(), yield);
    for (const Job& job : jobs) {
        // A continuation made beside the merge serves this plan alone (one made again
        // deflates the bytes itself): it goes with the plan's own files, and gives its
        // room back as zip_close reads it.
        if (job.continuationTaken) plan.temporaries.add(plan.members[job.member].deflated);
        plan.statistics.continuationsTaken += job.continuationTaken ? 1 : 0;
        plan.statistics.deflateScans += job.scans;
        if (job.unpackFirst) plan.unpackFirst.push_back(plan.members[job.member].name);
        if (!job.failure.empty() && plan.failure.empty()) plan.failure = job.failure;
    }
    return plan;
}

bool fillPackedBeginning(zip_t* archive, const fs::path& dir, const std::string& name, MemberStreams& streams) {
    const ScanRecord* const packed = findStream(streams, name, MemberStream::Kind::Packed);
    if (packed == nullptr || archive == nullptr) return false;
    // The member the record was made from: of two that share the name, the later.
    const auto index = lastMemberNamed(archive, name);
    if (!index) return false;
    ZipFileHandle member(zip_fopen_index(archive, *index, 0));
    if (!member) return false;
    UniqueFd file(::open((dir / name).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat before {};
    if (file.get() < 0 || ::fstat(file.get(), &before) != 0) return false;
    std::vector<std::uint8_t> buffer(kReadSlice);
    std::uint32_t crc = 0;
    for (std::uint64_t at = 0; at < packed->summary.uncompressedSize;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), packed->summary.uncompressedSize - at));
        const zip_int64_t n = zip_fread(member.get(), buffer.data(), want);
        if (n <= 0) return false;
        const auto got = static_cast<std::size_t>(n);
        crc = crcOf(crc, buffer.data(), got);
        for (std::size_t done = 0; done < got;) {
            if (injectedFault(IoOp::Write)) return false;
            const ssize_t w = ::pwrite(file.get(), buffer.data() + done, got - done, static_cast<off_t>(at + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += static_cast<std::size_t>(w);
        }
        at += got;
    }
    // Bytes other than those the record describes are not the beginning that was left out.
    if (crc != packed->summary.crc) return false;
    // The file keeps its date, which the member it goes into takes.
    const std::array<timespec, 2> times{before.st_atim, before.st_mtim};
    if (::futimens(file.get(), times.data()) != 0 || !file.close()) return false;
    dropStream(streams, name, MemberStream::Kind::Packed);
    return true;
}

void keepScanRecords(const RepackPlan& plan, MemberStreams& streams) {
    for (const PlannedMember& member : plan.members) {
        // One that is stale (no longer describing the member) only makes the next
        // rebuild scan that member.
        if (member.record) keepStream(streams, member.name, MemberStream::Kind::Scanned, *member.record);
    }
}

}  // namespace pakmeld::rebuild
