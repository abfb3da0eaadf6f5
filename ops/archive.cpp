#include "ops/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/ascii_case.h"
#include "base/io_fault.h"
#include "base/unique_fd.h"
#include "ops/destination_lock.h"
#include "ops/file_ops.h"
#include "rebuild/rebuild.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::injectedFault;
using base::IoOp;
using rebuild::bareMemberName;
using rebuild::ByteSink;
using rebuild::ByteSource;
using rebuild::DeflateFault;
using rebuild::DeflateScan;
using rebuild::kScanRecordFrom;
using rebuild::openArchiveForReading;
using rebuild::PlannedMember;
using rebuild::PlanTemporaries;
using rebuild::RepackPlan;
using rebuild::ScanRecord;
using rebuild::scanRecordOf;
using rebuild::ZipFileHandle;
using rebuild::ZipHandle;
using rebuild::zipSourceSpliced;
using rebuild::writePackedRecord;
static_assert(std::is_same_v<StreamKey, rebuild::StreamKey>, "the key ops keeps is the one the engine takes");

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::atomic<std::uint64_t> leftPacked{0};
constexpr std::uint64_t kYieldEvery = 4 * 1024 * 1024;
// Members that inflate to less are inflated on the thread that writes them.
constexpr std::uint64_t kInflateBesideFrom = 1024 * 1024;

void yieldTo(Host* host) {
    if (host) host->yield();
}

// Why a member may not be written under this bare name, if it may not. Names
// starting with "." are the program's own (markers, temporaries) and never go back
// into an archive, so none is taken.
std::optional<DropReason> nameFault(const std::string& name) {
    if (name.size() > NAME_MAX) return DropReason::NameTooLong;
    if (name.empty() || name.front() == '.') return DropReason::HiddenName;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return DropReason::ControlCharacter;
    }
    return std::nullopt;
}

// Whether two member names, directory parts included, name one entry of the
// folder tree: equal without regard to case, either slash as the separator.
bool sameEntryName(std::string_view a, std::string_view b) {
    auto entry = [](std::string_view name) {
        std::string e = base::lowerAscii(name);
        std::replace(e.begin(), e.end(), '\\', '/');
        return e;
    };
    return entry(a) == entry(b);
}

// libzip's errors that come from the system reading the archive, not from its content.
bool isReadError(int zipError) {
    return zipError == ZIP_ER_READ || zipError == ZIP_ER_SEEK || zipError == ZIP_ER_OPEN || zipError == ZIP_ER_MEMORY;
}

// False for members whose Unix mode says they are links, devices or directories.
bool isRegularMember(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
    if (opsys != ZIP_OPSYS_UNIX) return true;
    const mode_t type = (attributes >> 16) & S_IFMT;
    return type == 0 || type == S_IFREG;
}

class Unpacker {
public:
    Unpacker(zip_t* archive, const fs::path& archivePath, const fs::path& targetDir, Host* host, ScanRecords records,
             const UnpackOptions& options)
        : archive_(archive),
          archivePath_(archivePath),
          targetDir_(targetDir),
          host_(host),
          records_(records),
          options_(options),
          buffer_(kChunk) {
        // One listing for the whole unpack: a listing per member would make a large
        // archive take the square of its member count.
        // Links count: a member replaces a link of its name, never writes through it.
        std::error_code ec;
        std::map<std::string, std::vector<std::string>> found;
        for (fs::directory_iterator it(targetDir_, ec), end; !ec && it != end; it.increment(ec)) {
            const auto type = it->symlink_status(ec).type();
            if (type != fs::file_type::regular && type != fs::file_type::symlink) continue;
            const std::string n = it->path().filename().string();
            found[base::lowerAscii(n)].push_back(n);
        }
        if (!ec) spellings_ = std::move(found);
    }

    enum class Outcome { Written, Skipped, NotWanted };

    bool readError() const { return readError_; }
    bool writeError() const { return writeError_; }
    const std::vector<DroppedMember>& dropped() const { return dropped_; }
    const std::vector<ReplacedMember>& replaced() const { return replaced_; }

    // Unpacks the member when its bare name matches `pattern`.
    Outcome offer(zip_uint64_t index, std::string_view pattern) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            return drop(std::to_string(index), DropReason::Damaged);
        }
        const std::string name = bareMemberName(st.name);
        // Directory entries have no bare name and are not members to unpack.
        if (name.empty() || !wildcardMatch(pattern, name)) return Outcome::NotWanted;
        // libzip reads a name with control characters as CP 437 and turns them into
        // symbols, so the raw name is checked too.
        const char* raw = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
        const std::string shownName = raw ? raw : st.name;
        if (!raw) return drop(shownName, DropReason::Damaged);
        if (auto fault = nameFault(name)) return drop(shownName, *fault);
        if (auto fault = nameFault(bareMemberName(raw))) return drop(shownName, *fault);
        if (!isRegularMember(archive_, index)) return drop(shownName, DropReason::NotPlainFile);
        if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_METHOD) ||
            !(st.valid & ZIP_STAT_ENCRYPTION_METHOD)) {
            return drop(shownName, DropReason::Damaged);
        }
        if (st.encryption_method != ZIP_EM_NONE) return drop(shownName, DropReason::Encrypted);
        if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
            return drop(shownName, DropReason::UnsupportedMethod);
        }
        if (auto packed = trustedStream(index, st, name); packed && leavePacked(st, name, *packed)) {
            // Left in the archive: written, as far as the work area is concerned.
        } else if (!packed && scanAndLeavePacked(index, st, name)) {
            // Likewise, found whole by the one pass that placed its last block.
        } else if (!extract(index, st, name)) {
            // A failure of the system is reported as such, not as the member's fault.
            return readError_ || writeError_ ? Outcome::Skipped : drop(shownName, DropReason::Damaged);
        }
        // The later of two members that share a bare name replaces the earlier's file.
        // In one folder that is what any unpacker does, and the packet loses
        // nothing; from two folders the earlier could never come back out of a rebuild.
        const auto [earlier, fresh] = writtenNames_.try_emplace(base::lowerAscii(name), shownName);
        if (!fresh) {
            if (sameEntryName(earlier->second, shownName)) {
                replaced_.push_back({earlier->second, shownName});
            } else {
                dropped_.push_back({earlier->second, DropReason::SharedName});
            }
            earlier->second = shownName;
        }
        return Outcome::Written;
    }

    // The record of the member's stream, when it is a .DAT that may be left packed.
    std::optional<ScanRecord> trustedStream(zip_uint64_t index, const zip_stat_t& st, const std::string& name) const {
        constexpr zip_uint64_t kNeeded = ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
        if (options_.leaveTrustedDatPacked == nullptr || !wildcardMatch("*.dat", name) ||
            st.comp_method != ZIP_CM_DEFLATE || (st.valid & kNeeded) != kNeeded) {
            return std::nullopt;
        }
        const auto field = streamField(index);
        if (!field) return std::nullopt;
        return rebuild::trustedStreamField(*field, *options_.leaveTrustedDatPacked, st.crc, st.size, st.comp_size);
    }

    // Whether the member is a .DAT that the options leave packed without a key's word.
    bool leavesScanned(const zip_stat_t& st, const std::string& name) const {
        constexpr zip_uint64_t kNeeded = ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE | ZIP_STAT_SIZE;
        return options_.leaveScannedDatPacked && wildcardMatch("*.dat", name) && st.comp_method == ZIP_CM_DEFLATE &&
               (st.valid & kNeeded) == kNeeded;
    }

private:
    // The member's private extra field, as the central directory holds it.
    std::optional<std::span<const std::uint8_t>> streamField(zip_uint64_t index) const {
        zip_uint16_t length = 0;
        const zip_uint8_t* field =
            zip_file_extra_field_get_by_id(archive_, index, rebuild::kStreamFieldId, 0, &length, ZIP_FL_CENTRAL);
        if (field == nullptr) return std::nullopt;
        return std::span<const std::uint8_t>(field, length);
    }

    enum class Segmented { No, Inflated, Failed };

    // Inflates on every core a member written here in segments, as its field made
    // with the key says. Failed: it is, but that failed, and the file must be
    // emptied for the member to be inflated as any other.
    Segmented inflateSegments(zip_uint64_t index, const zip_stat_t& st, int fd, std::optional<ScanRecord>* record) {
        if (options_.inflateSegmentsWith == nullptr) return Segmented::No;
        const auto field = streamField(index);
        if (!field) return Segmented::No;
        const StreamKey& key = *options_.inflateSegmentsWith;
        const auto segments = rebuild::trustedStreamSegments(*field, key, st.crc, st.size, st.comp_size);
        if (!segments || segments->empty()) return Segmented::No;
        const rebuild::DeflateSummary summary{.compressedSize = st.comp_size, .uncompressedSize = st.size, .crc = st.crc};
        if (!rebuild::inflateSegmentsInto(archivePath_, index, summary, *segments, fd, yieldOf(host_))) {
            return Segmented::Failed;
        }
        // The record that a scan would find is the one the field vouches for.
        if (record != nullptr) *record = rebuild::trustedStreamField(*field, key, st.crc, st.size, st.comp_size);
        return Segmented::Inflated;
    }

    // A file of the member's size and date that holds none of its bytes, with the
    // packed record that says so. The record is in place before the file is, so no
    // file of zeros ever passes for the member's bytes. False when that could not
    // be done; the member is then unpacked as any other.
    bool leavePacked(const zip_stat_t& st, const std::string& name, const ScanRecord& packed) {
        if (!writePackedRecord(targetDir_, name, packed)) return false;
        TempFile temp = createTempFile(targetDir_, ".pakmeld-unpack-");
        bool ok = temp.fd >= 0 && ::ftruncate(temp.fd, static_cast<off_t>(st.size)) == 0;
        if (ok && (st.valid & ZIP_STAT_MTIME)) {
            const std::array<timespec, 2> times{timespec{st.mtime, 0}, timespec{st.mtime, 0}};
            ok = ::futimens(temp.fd, times.data()) == 0;
        }
        if (temp.fd >= 0) ok = ::close(temp.fd) == 0 && ok;
        ok = ok && renameFile(temp.path, targetDir_ / name) && removeOtherSpellings(name);
        if (ok) leftPacked.fetch_add(1, std::memory_order_relaxed);
        if (!ok) {
            // Best effort: the member is unpacked instead, over whatever is left.
            if (temp.fd >= 0) (void)::unlink(temp.path.c_str());
            (void)::unlink(rebuild::packedRecordPath(targetDir_, name).c_str());
        }
        return ok;
    }

    // Streams one member into a temporary file and renames it over its final name.
    bool extract(zip_uint64_t index, const zip_stat_t& st, const std::string& name) {
        TempFile temp = createTempFile(targetDir_, ".pakmeld-unpack-");
        if (temp.fd < 0) return wrote(false);
        std::optional<ScanRecord> record;
        bool ok = copyMember(index, st, temp.fd, record);
        if (ok && (st.valid & ZIP_STAT_MTIME)) {
            // Unpacked files keep the member's date, so a rebuilt archive keeps it too.
            const std::array<timespec, 2> times{timespec{st.mtime, 0}, timespec{st.mtime, 0}};
            ok = wrote(::futimens(temp.fd, times.data()) == 0);
        }
        ok = wrote(::close(temp.fd) == 0) && ok;
        // rename replaces a link of that name itself, never what it points at.
        ok = ok && wrote(renameFile(temp.path, targetDir_ / name));
        if (!ok) {
            ::unlink(temp.path.c_str());  // best effort: the member already failed
            return false;
        }
        if (!wrote(removeOtherSpellings(name))) return false;
        // The file of an earlier member of this name may have been left packed: its
        // record must go, or a rebuild would fill this file with that member's bytes.
        if (rebuild::hasPackedRecord(targetDir_, name) &&
            !wrote(::unlink(rebuild::packedRecordPath(targetDir_, name).c_str()) == 0)) {
            return false;
        }
        // Best effort: without its record, the next rebuild scans the member again.
        if (record) (void)writeScanRecord(targetDir_, name, *record);
        return true;
    }

    // Notes a failed write into the target; returns `ok`.
    bool wrote(bool ok) {
        if (!ok) writeError_ = true;
        return ok;
    }

    // A member that can't be read is damaged unless the system failed to read it.
    bool unreadable(int zipError) {
        if (isReadError(zipError)) readError_ = true;
        return false;
    }

    // Removes the files of the target whose names differ from `name` only by case.
    bool removeOtherSpellings(const std::string& name) {
        if (!spellings_) return removeCaseVariants(targetDir_, name);  // the target could not be listed
        std::vector<std::string>& known = (*spellings_)[base::lowerAscii(name)];
        bool ok = true;
        for (const std::string& other : known) {
            if (other != name && !removeFile(targetDir_ / other)) ok = false;
        }
        known = {name};
        return ok;
    }

    Outcome drop(std::string name, DropReason reason) {
        dropped_.push_back({std::move(name), reason});
        return Outcome::Skipped;
    }

    void written(std::size_t n) {
        sinceYield_ += n;
        if (sinceYield_ >= kYieldEvery) {
            sinceYield_ = 0;
            yieldTo(host_);
        }
    }

    // A deflated member is inflated here, from its raw bytes, by the fastest
    // inflater; libzip's own inflate is left for what lacks the sizes and CRC.
    static bool inflatesHere(const zip_stat_t& st) {
        constexpr zip_uint64_t kNeeded = ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
        return st.comp_method == ZIP_CM_DEFLATE && (st.valid & kNeeded) == kNeeded;
    }

    // A large one whose record is wanted is inflated by the pass that also finds
    // what a rebuild needs to append to it.
    bool scansHere(const zip_stat_t& st) const {
        if (st.size < kScanRecordFrom || records_ == ScanRecords::Skip) return false;
        return records_ == ScanRecords::Keep || wildcardMatch("*.dat", bareMemberName(st.name));
    }

    bool copyMember(zip_uint64_t index, const zip_stat_t& st, int fd, std::optional<ScanRecord>& record) {
        if (injectedFault(IoOp::Read)) return unreadable(ZIP_ER_READ);
        if (inflatesHere(st)) return inflateMember(index, st, fd, scansHere(st) ? &record : nullptr);
        ZipFileHandle member(zip_fopen_index(archive_, index, 0));
        if (!member) return unreadable(zip_error_code_zip(zip_get_error(archive_)));
        std::uint64_t total = 0;
        for (;;) {
            // Read until libzip reports the end: it checks the CRC only there.
            const zip_int64_t n = zip_fread(member.get(), buffer_.data(), buffer_.size());
            if (n < 0) return unreadable(zip_error_code_zip(zip_file_get_error(member.get())));
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            // A member that inflates beyond its declared size is damaged.
            if (total > st.size) return false;
            if (!base::writeAll(fd, buffer_.data(), static_cast<std::size_t>(n))) {
                return wrote(false);
            }
            written(static_cast<std::size_t>(n));
        }
        return total == st.size;
    }

    // With `record` null, no record is looked for.
    bool inflateMember(zip_uint64_t index, const zip_stat_t& st, int fd, std::optional<ScanRecord>* record) {
        switch (inflateSegments(index, st, fd, record)) {
            case Segmented::Inflated:
                return true;
            case Segmented::Failed:
                if (::ftruncate(fd, 0) != 0) return wrote(false);
                break;
            case Segmented::No:
                break;
        }
        ZipFileHandle member(zip_fopen_index(archive_, index, ZIP_FL_COMPRESSED));
        if (!member) return unreadable(zip_error_code_zip(zip_get_error(archive_)));
        int readFailure = ZIP_ER_OK;
        const ByteSource raw = [&](std::span<std::uint8_t> into) -> std::int64_t {
            const zip_int64_t n = zip_fread(member.get(), into.data(), into.size());
            if (n < 0) readFailure = zip_error_code_zip(zip_file_get_error(member.get()));
            return n;
        };
        std::uint64_t total = 0;
        bool writeFailed = false;
        const ByteSink out = [&](std::span<const std::uint8_t> bytes) {
            total += bytes.size();
            // A member that inflates beyond its declared size is damaged: the scan stops.
            if (total > st.size) return false;
            if (!base::writeAll(fd, bytes.data(), bytes.size())) {
                writeFailed = true;
                return false;
            }
            written(bytes.size());
            return true;
        };
        if (record == nullptr) {
            // Written here (with the yields) while a worker inflates the next bytes;
            // a small member takes less time than starting the worker would.
            const rebuild::PlainInflate plain = st.size < kInflateBesideFrom ? rebuild::inflatePlain(raw, out)
                                                                            : rebuild::inflatePlainBeside(raw, out);
            return inflated(plain.fault, plain.summary, st, writeFailed, readFailure);
        }
        // One pass of the fastest inflater finds the record as it unpacks; a stream
        // it can't place the last block of is read a second time, without output.
        bool first = true;
        const DeflateScan scan = rebuild::scanStream(
            [&]() -> ByteSource {
                if (std::exchange(first, false)) return raw;
                return rawMember(index, readFailure);
            },
            &out);
        if (!inflated(scan.fault, scan.summary, st, writeFailed, readFailure)) return false;
        if (scan.ok() && scan.summary.compressedSize == st.comp_size) *record = scanRecordOf(scan);
        return true;
    }

    // The member's raw deflate bytes, from a handle of their own; a failure to
    // open or read them goes into `readFailure`.
    ByteSource rawMember(zip_uint64_t index, int& readFailure) {
        auto member = std::make_shared<ZipFileHandle>(zip_fopen_index(archive_, index, ZIP_FL_COMPRESSED));
        if (!*member) readFailure = zip_error_code_zip(zip_get_error(archive_));
        return [member, &readFailure](std::span<std::uint8_t> into) -> std::int64_t {
            if (!*member) return -1;
            const zip_int64_t n = zip_fread(member->get(), into.data(), into.size());
            if (n < 0) readFailure = zip_error_code_zip(zip_file_get_error(member->get()));
            return n;
        };
    }

    // A .DAT that no key vouches for, where the options say so: its stream is
    // inflated once, to find where it may be continued and to check it whole,
    // and none of its bytes is written; then it is left packed as a trusted one
    // is. False when that can't be done: it is then unpacked as any other.
    bool scanAndLeavePacked(zip_uint64_t index, const zip_stat_t& st, const std::string& name) {
        if (!leavesScanned(st, name) || injectedFault(IoOp::Read)) return false;
        int readFailure = ZIP_ER_OK;
        std::uint64_t total = 0;
        const ByteSink counted = [&](std::span<const std::uint8_t> bytes) {
            total += bytes.size();
            if (total > st.size) return false;  // more than it declares: damaged
            written(bytes.size());  // for the yields, as the bytes of a file
            return true;
        };
        const DeflateScan scan =
            rebuild::scanStream([&] { return rawMember(index, readFailure); }, &counted);
        if (!scan.ok() || scan.summary.uncompressedSize != st.size || scan.summary.crc != st.crc ||
            scan.summary.compressedSize != st.comp_size) {
            return false;
        }
        return leavePacked(st, name, scanRecordOf(scan));
    }

    // Whether an inflate that ended with `fault` and `summary` gave the member whole.
    bool inflated(DeflateFault fault, const rebuild::DeflateSummary& summary, const zip_stat_t& st, bool writeFailed,
                  int readFailure) {
        if (writeFailed) return wrote(false);
        if (fault == DeflateFault::ReadFailed) return unreadable(readFailure);
        // Bytes after the end of the stream are passed over, as libzip does when it inflates.
        const bool whole = fault == DeflateFault::None || fault == DeflateFault::TrailingData;
        return whole && summary.uncompressedSize == st.size && summary.crc == st.crc;
    }

    zip_t* archive_;
    fs::path archivePath_;
    fs::path targetDir_;
    Host* host_;
    ScanRecords records_;
    UnpackOptions options_;
    std::vector<char> buffer_;
    std::uint64_t sinceYield_ = 0;
    bool readError_ = false;
    bool writeError_ = false;
    std::vector<DroppedMember> dropped_;
    std::vector<ReplacedMember> replaced_;
    std::map<std::string, std::string> writtenNames_;  // lower-case bare name: the member's own
    // The target's files by lower-case name, as they are spelt there.
    std::optional<std::map<std::string, std::vector<std::string>>> spellings_;
};

bool isDirectory(const fs::path& dir) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the members matching `pattern` declare, for the space check.
std::vector<DeclaredMember> declaredMembers(zip_t* archive, std::string_view pattern, const Unpacker& unpacker) {
    std::vector<DeclaredMember> out;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) continue;
        const std::string name = bareMemberName(st.name);
        if (!name.empty() && wildcardMatch(pattern, name)) {
            const bool leftPacked = unpacker.trustedStream(static_cast<zip_uint64_t>(i), st, name).has_value() ||
                                    unpacker.leavesScanned(st, name);
            out.push_back({name, st.size, leftPacked});
        }
    }
    return out;
}

// Free bytes and block size of the file system that holds `dir`; nullopt when unknown.
std::optional<std::pair<std::uint64_t, std::uint64_t>> freeSpace(const fs::path& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    return std::pair{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, static_cast<std::uint64_t>(st.f_frsize)};
}

std::string zipError(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// Removes every file whose name starts with `prefix`: the temporary archives of
// earlier runs, libzip's own beside them and the deflate data made for them. True
// when none is left.
bool removeTemporaries(const fs::path& prefix) {
    const fs::path dir = prefix.parent_path().empty() ? fs::path(".") : prefix.parent_path();
    const std::string start = prefix.filename().string();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;
    bool allGone = true;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(start, 0) != 0) continue;
        const auto type = it->symlink_status(ec).type();
        if (type != fs::file_type::regular && type != fs::file_type::symlink) {
            allGone = false;
            continue;
        }
        if (!removeFile(it->path())) allGone = false;
    }
    return allGone && !ec;
}

// The mode a new file gets from the process's umask.
mode_t defaultFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The new archive takes the old one's permission bits and, where the process may
// set them, its owner and group; without an old one, what a new file would get.
// Set through the open file: its name may have been swapped for a link meanwhile.
void takeOverOwnership(int newArchive, const fs::path& oldArchive) {
    struct stat old {};
    if (::stat(oldArchive.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) {
        // Best effort: the archive keeps the private mode it was written with.
        (void)::fchmod(newArchive, defaultFileMode());
        return;
    }
    // Owner first: a change of owner may clear the set-id bits that chmod sets.
    // Only root may give a file away; anyone may give it a group they belong to.
    // Neither failing is an error: the archive then belongs to whoever rebuilt it.
    if (::fchown(newArchive, old.st_uid, old.st_gid) != 0 &&
        ::fchown(newArchive, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Kept as it is: the group could not be given either.
    }
    (void)::fchmod(newArchive, old.st_mode & 07777);
}

RepackResult failure(std::string reason) {
    RepackResult result;
    result.reason = std::move(reason);
    return result;
}

// Another file took the temporary's name before the rename: the old archive goes back
// in place, under the lock still held, and whatever took the name is not installed.
RepackResult swapped(const fs::path& keptOld, bool oldKept, const fs::path& target, std::string reason) {
    if (oldKept && ::rename(keptOld.c_str(), target.c_str()) != 0) reason += ", old archive kept as " + keptOld.string();
    if (oldKept) base::recordIo(base::IoChange::Rename, keptOld, target);
    RepackResult result = failure(std::move(reason));
    result.swapped = true;
    return result;
}

// The archive being replaced, as the members taken from it see it.
struct OldArchive {
    zip_t* archive = nullptr;
    fs::path path;  // the file it was opened from
    std::shared_ptr<rebuild::DirectCopy> directCopy;  // of the new archive's output
};

// Adds one planned member to `archive`; null when that worked, else why not.
// A plan's own deflate data is read once, by zip_close: its room goes as it is read,
// so that it and the archive it goes into never take theirs together. Data made
// before the plan may serve another plan, should this one fail.
std::optional<std::string> addMember(zip_t* archive, const OldArchive& old, const fs::path& dir,
                                     const PlannedMember& member, const PlanTemporaries& temporaries) {
    const rebuild::ScratchData data =
        temporaries.holds(member.deflated) ? rebuild::ScratchData::ReleasedAsRead : rebuild::ScratchData::Kept;
    zip_source_t* source = nullptr;
    bool compress = false;
    switch (member.kind) {
        case PlannedMember::Kind::CopyOld:
            // The whole member: libzip copies its compressed bytes as they are.
            source = zip_source_zip(archive, old.archive, member.oldIndex, 0, 0, -1);
            break;
        case PlannedMember::Kind::Precompressed:
            source = zipSourcePrecompressedFile(archive, member.deflated, member.summary, member.mtime, data);
            break;
        case PlannedMember::Kind::Spliced:
            source = zipSourceSpliced(archive, {.old = old.archive,
                                                .index = member.oldIndex,
                                                .splice = member.splice,
                                                .continuation = member.deflated,
                                                .continuationData = data,
                                                .summary = member.summary,
                                                .mtime = member.mtime,
                                                .mismatch = member.mismatch,
                                                .oldPath = old.path,
                                                .directCopy = old.directCopy});
            break;
        case PlannedMember::Kind::Compress:
            source = zip_source_file(archive, (dir / member.name).c_str(), 0, 0);
            compress = true;
            break;
    }
    const std::string& name = member.name;
    if (!source) return "source " + name + ": " + zipError(archive);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
        zip_source_free(source);  // not taken over by the archive when adding failed
        return "add " + name + ": " + zipError(archive);
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // libzip's default level is 9; 6 is deflate's normal level. Data deflated
    // already is left as it is.
    if ((compress && zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 6) != 0) ||
        zip_file_set_mtime(archive, at, member.mtime, 0) != 0) {
        return "settings " + name + ": " + zipError(archive);
    }
    if (!member.streamField.empty() &&
        zip_file_extra_field_set(archive, at, rebuild::kStreamFieldId, ZIP_EXTRA_FIELD_NEW, member.streamField.data(),
                                 static_cast<zip_uint16_t>(member.streamField.size()), ZIP_FL_CENTRAL) != 0) {
        return "extra field " + name + ": " + zipError(archive);
    }
    return std::nullopt;
}

// The first member of a .INF name: every packet has one.
std::optional<zip_uint64_t> infMemberIndex(zip_t* archive) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (name != nullptr && wildcardMatch("*.inf", bareMemberName(name))) return static_cast<zip_uint64_t>(i);
    }
    return std::nullopt;
}

// The ledger on the central entry of the new archive's .INF, in place of any that
// a member copied from the old archive brought. Null when that worked, else why not.
std::optional<std::string> attachLedger(zip_t* archive, const RepackPlan& plan,
                                        const std::vector<std::uint8_t>& ledger) {
    if (ledger.empty() || ledger.size() > UINT16_MAX) return std::nullopt;
    const auto member = std::find_if(plan.members.begin(), plan.members.end(),
                                     [](const PlannedMember& m) { return wildcardMatch("*.inf", m.name); });
    if (member == plan.members.end()) return std::nullopt;  // no packet: no ledger to carry
    // Members are added in the plan's order, so its position is its index.
    const auto at = static_cast<zip_uint64_t>(member - plan.members.begin());
    const zip_flags_t both = ZIP_FL_CENTRAL | ZIP_FL_LOCAL;
    if (zip_file_extra_fields_count_by_id(archive, at, rebuild::kLedgerFieldId, both) > 0 &&
        zip_file_extra_field_delete_by_id(archive, at, rebuild::kLedgerFieldId, ZIP_EXTRA_FIELD_ALL, both) != 0) {
        return "ledger " + member->name + ": " + zipError(archive);
    }
    if (zip_file_extra_field_set(archive, at, rebuild::kLedgerFieldId, ZIP_EXTRA_FIELD_NEW, ledger.data(),
                                 static_cast<zip_uint16_t>(ledger.size()), ZIP_FL_CENTRAL) != 0) {
        return "ledger " + member->name + ": " + zipError(archive);
    }
    return std::nullopt;
}

// The ledger bytes of an open archive's .INF entry; empty without one.
std::vector<std::uint8_t> ledgerBytesOf(zip_t* archive) {
    if (archive == nullptr) return {};
    const auto inf = infMemberIndex(archive);
    if (!inf) return {};
    zip_uint16_t length = 0;
    const zip_uint8_t* field =
        zip_file_extra_field_get_by_id(archive, *inf, rebuild::kLedgerFieldId, 0, &length, ZIP_FL_CENTRAL);
    if (field == nullptr) return {};
    return std::vector<std::uint8_t>(field, field + length);
}

// Removes the files whose members the plan takes from elsewhere; true when any went.
// Best effort: one that stays only holds its room a little longer.
bool dropTakenFiles(const RepackPlan& plan, const fs::path& dir) {
    bool any = false;
    for (const PlannedMember& member : plan.members) {
        if (member.kind == PlannedMember::Kind::Compress) continue;  // libzip reads it as it writes
        any = removeFile(dir / member.name) || any;
    }
    return any;
}

const PlannedMember* plannedMember(const RepackPlan& plan, const std::string& name) {
    const auto member =
        std::find_if(plan.members.begin(), plan.members.end(), [&](const PlannedMember& m) { return m.name == name; });
    return member == plan.members.end() ? nullptr : &*member;
}

// Gives back the texts appended to each .DAT whose old member the plan continues:
// zip_close reads none of the file, so what follows the old member's bytes is cut
// off, and once the archive is in place the file is left packed (leaveDatPacked).
// The names of the files cut; one that can't be cut keeps its texts, and the
// rebuild goes on all the same.
std::vector<std::string> giveBackAppendedTexts(const RepackPlan& plan, zip_t* old, const fs::path& dir) {
    std::vector<std::string> cut;
    if (old == nullptr) return cut;
    for (const PlannedMember& member : plan.members) {
        if (member.kind != PlannedMember::Kind::Spliced || !member.record || !wildcardMatch("*.dat", member.name)) {
            continue;
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(old, member.oldIndex, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
        if (injectedFault(IoOp::Write) || ::truncate((dir / member.name).c_str(), static_cast<off_t>(st.size)) != 0) {
            continue;
        }
        cut.push_back(member.name);
    }
    return cut;
}

// The file that gave back its texts, left packed as an unpack leaves a member of
// ours: the new member's size and date, none of the texts, and the packed record,
// so that no byte of it is read again but from the member, which the next rebuild
// continues. The bytes before the texts stay: giving back their room would make
// the merge wait while the file system frees them. The record is in place before
// the file has the member's size, so its end never passes for the member's bytes.
bool leaveDatPacked(const RepackPlan& plan, const fs::path& dir, const std::string& name) {
    const PlannedMember* member = plannedMember(plan, name);
    if (member == nullptr || !member->record) return false;
    const fs::path file = dir / name;
    if (!writePackedRecord(dir, name, *member->record)) return false;
    const std::array<timespec, 2> times{timespec{member->mtime, 0}, timespec{member->mtime, 0}};
    if (injectedFault(IoOp::Write) ||
        ::truncate(file.c_str(), static_cast<off_t>(member->record->summary.uncompressedSize)) != 0 ||
        ::utimensat(AT_FDCWD, file.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
        // Best effort: the caller leaves work2 to be chosen again.
        (void)::unlink(rebuild::packedRecordPath(dir, name).c_str());
        return false;
    }
    // Best effort: the packed record is the one a rebuild goes by.
    (void)::unlink(rebuild::scanRecordPath(dir, name).c_str());
    return true;
}

// Writes the new archive into `tempFd`; on failure it holds no complete archive.
// `old` (opened from `oldPath`) must outlive the new archive's handle: copied members
// are read from it at the close.
std::optional<std::string> writeArchive(int tempFd, const fs::path& dir, const RepackPlan& plan,
                                        zip_t* old, const fs::path& oldPath, Host* host,
                                        const std::vector<std::uint8_t>& ledger) {
    int error = 0;
    // The temporary exists already, empty and private, so no one else can read the
    // mail meanwhile; libzip writes into it in large writes, and the bulk of an old
    // member appended to is copied straight from the old archive's file.
    const OldArchive from{old, oldPath, std::make_shared<rebuild::DirectCopy>()};
    ZipHandle archive = rebuild::createArchiveInto(tempFd, &error, from.directCopy);
    if (!archive) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        std::string reason = std::string("zip_open: ") + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return reason;
    }
    for (const PlannedMember& member : plan.members) {
        if (auto reason = addMember(archive.get(), from, dir, member, plan.temporaries)) return reason;
    }
    if (auto reason = attachLedger(archive.get(), plan, ledger)) return reason;
    if (injectedFault(IoOp::Write)) return "write refused";
    // zip_close writes the whole archive: a worker does it while this thread yields.
    // Nothing of it may call the host, so no progress callback is registered.
    const bool closed = base::whileYielding(yieldOf(host), [&] { return zip_close(archive.get()) == 0; });
    if (!closed) return "zip_close: " + zipError(archive.get());
    (void)archive.release();  // closed: zip_close freed the handle
    return std::nullopt;
}

}  // namespace

std::optional<SpaceShortage> spaceShortage(const std::vector<DeclaredMember>& members, std::uint64_t available,
                                           std::uint64_t blockSize) {
    constexpr std::uint64_t kAddressable = std::uint64_t{1} << 32;
    const std::uint64_t block = std::max<std::uint64_t>(blockSize, 1);
    SpaceShortage shortage;
    shortage.available = available;
    for (const DeclaredMember& m : members) {
        if (m.size >= kAddressable && wildcardMatch("*.dat", m.name)) {
            shortage.unaddressable = m.name;
            shortage.unaddressableSize = m.size;
            return shortage;
        }
        if (m.leftPacked) continue;
        // Whole blocks, and no wrap-around for sizes an archive may declare.
        const std::uint64_t blocks = m.size / block + (m.size % block != 0 ? 1 : 0);
        shortage.needed = blocks > (UINT64_MAX - shortage.needed) / block ? UINT64_MAX : shortage.needed + blocks * block;
    }
    if (shortage.needed <= available) return std::nullopt;
    return shortage;
}

std::uint64_t membersLeftPacked() { return leftPacked.load(std::memory_order_relaxed); }

fs::path repackTempPrefix(const fs::path& archivePath) {
    return besideArchive(archivePath, ".pakmeld-tmp");
}

UnpackResult unpackPacket(const fs::path& archivePath, const fs::path& targetDir, std::string_view pattern,
                          Host* host, ScanRecords records, const UnpackOptions& options) {
    UnpackResult result;
    if (!isDirectory(targetDir)) return result;
    if (injectedFault(IoOp::Open)) {
        result.readError = true;
        return result;
    }
    int error = 0;
    ZipHandle archive = openArchiveForReading(archivePath, &error);
    if (!archive) {
        // A file that is no archive is the packet's fault; one the system can't read is not.
        result.readError = isReadError(error);
        return result;
    }
    result.opened = true;
    // Nothing is written when the members could not all fit: a half-filled disk
    // helps no one, and a member that inflates past what it declares is stopped as
    // it is written. A file system that can't tell its free space is not checked.
    Unpacker unpacker(archive.get(), archivePath, targetDir, host, records, options);
    if (const auto space = freeSpace(targetDir)) {
        result.shortage =
            spaceShortage(declaredMembers(archive.get(), pattern, unpacker), space->first, space->second);
        if (result.shortage) {
            result.writeError = true;
            return result;
        }
    }

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        switch (unpacker.offer(index, pattern)) {
            case Unpacker::Outcome::Written: ++result.written; break;
            case Unpacker::Outcome::Skipped: ++result.skipped; break;
            case Unpacker::Outcome::NotWanted: break;
        }
        yieldTo(host);
    }
    result.readError = unpacker.readError();
    result.writeError = unpacker.writeError();
    result.dropped = unpacker.dropped();
    result.replaced = unpacker.replaced();
    return result;
}

namespace {

RepackResult repackInto(const fs::path& archivePath, const fs::path& dir, std::string_view pattern, Host* host,
                        const BeforeReplace& beforeReplace, const StreamKey* key,
                        const std::vector<rebuild::DeflatedCopy>* deflated, WorkFiles workFiles,
                        const std::vector<std::uint8_t>* ledger, std::vector<std::string>& givenBack) {
    if (injectedFault(IoOp::Archive)) return failure("archive refused");
    // A link stays a link: the file it leads to is the one replaced.
    const fs::path target = resolvedArchivePath(archivePath);
    const DestinationLock lock = DestinationLock::take(target);
    if (!lock.held()) {
        RepackResult busy = failure("lock " + lock.lockFile().string());
        busy.busy = lock.state() == DestinationLock::State::Busy;
        return busy;
    }
    const fs::path prefix = repackTempPrefix(target);
    // Left by runs that broke off: with the lock held, none of them is still running.
    // One that won't go is a sign of trouble in the directory.
    if (!removeTemporaries(prefix)) return failure("stale temporary " + prefix.string());

    const auto names = listFiles(dir, pattern, HiddenFiles::Skip);
    if (!names) return failure("cannot list " + dir.string());
    // libzip deletes an archive closed without entries: refuse before that can happen.
    if (names->empty()) return failure("nothing to pack in " + dir.string());

    const fs::path parent = target.parent_path();
    TempFile temp = createTempFile(parent, prefix.filename().string() + "-");
    if (temp.fd < 0) return failure("temporary beside " + target.string());
    const fs::path tempPath = temp.path;
    // Never opened by its name again: someone who may write to the directory could
    // have put another file or a link there by then.
    const base::UniqueFd tempFd(temp.fd);
    // What the old archive already holds is taken over; without one, everything is
    // compressed. Deflate data made for the new one waits beside it under the
    // temporary's name, so a crash leaves nothing that the next rebuild won't sweep.
    ZipHandle old = openArchiveForReading(target);
    const std::vector<std::uint8_t> carried = ledger != nullptr ? *ledger : ledgerBytesOf(old.get());
    std::optional<RepackPlan> plan;
    auto fail = [&](std::string reason) {
        if (plan) plan->temporaries.removeAll();
        // Best effort: the rebuild already failed and the old archive is untouched.
        (void)removeTemporaries(tempPath);
        return failure(std::move(reason));
    };
    // Files left packed are unpacked whole before a plan that takes less from the
    // old archive: they must never be compressed from their bytes.
    auto unpackPacked = [&](const std::vector<std::string>& packed) {
        return std::all_of(packed.begin(), packed.end(), [&](const std::string& name) {
            return base::whileYielding(yieldOf(host), [&] { return rebuild::fillPackedBeginning(old.get(), dir, name); });
        });
    };
    bool dropped = false;
    for (zip_t* from = old.get();;) {
        plan.emplace(rebuild::prepareMembers(from, target, dir, *names, parent, tempPath.filename().string() + "-",
                                             yieldOf(host), key,
                                             deflated != nullptr ? std::span<const rebuild::DeflatedCopy>(*deflated)
                                                                 : std::span<const rebuild::DeflatedCopy>()));
        if (!plan->failure.empty()) {
            // The old archive can't continue a file left packed: unpacked, it takes the usual way.
            if (plan->unpackFirst.empty()) return fail(std::move(plan->failure));
            if (!unpackPacked(plan->unpackFirst)) return fail("unpack " + plan->unpackFirst.front());
            plan->temporaries.removeAll();
            continue;
        }
        if (workFiles == WorkFiles::Dropped) dropped = dropTakenFiles(*plan, dir) || dropped;
        if (workFiles == WorkFiles::DatLeftPacked && givenBack.empty()) {
            givenBack = giveBackAppendedTexts(*plan, from, dir);
        }
        auto reason = writeArchive(tempFd.get(), dir, *plan, old.get(), target, host, carried);
        if (!reason) break;
        // An old member that was not as planned, found as its bytes were copied:
        // nothing was written, and the archive is rebuilt without taking from it.
        if (from == nullptr || !plan->oldMemberMismatched()) return fail(std::move(*reason));
        if (dropped || !givenBack.empty()) {
            RepackResult failed = fail("old member other than planned, files dropped or cut: " + *reason);
            failed.oldArchiveMismatched = true;
            for (const rebuild::PlannedMember& member : plan->members) {
                if (member.mismatch && member.mismatch->load()) failed.damagedMember = member.name;
            }
            return failed;
        }
        plan->temporaries.removeAll();
        std::vector<std::string> packed;
        for (const std::string& name : *names) {
            if (rebuild::hasPackedRecord(dir, name)) packed.push_back(name);
        }
        if (!unpackPacked(packed)) return fail("unpack " + packed.front());
        from = nullptr;
    }
    // Deleting the deflate data of a large member takes longer than the window may
    // go without repainting.
    (void)base::whileYielding(yieldOf(host), [&] {
        plan->temporaries.removeAll();
        return true;
    });
    old.reset();
    struct stat st {};
    if (::fstat(tempFd.get(), &st) != 0 || st.st_size == 0) return fail("archive not written");
    takeOverOwnership(tempFd.get(), target);
    if (!base::whileYielding(yieldOf(host), [&] { return syncOpenFile(tempFd.get()); })) {
        return fail("flush " + tempPath.string());
    }
    // A rename keeps the file, its size and its date: this is the archive as it will be.
    auto installed = identifyOpenArchive(tempFd.get(), archivePath);
    if (!installed) return fail("read back " + tempPath.string());
    if (beforeReplace && !beforeReplace(*installed)) return fail("refused before the rename");
    // The old archive keeps a name of its own until the new one is known to be in
    // place, so that a temporary swapped for another file in the instant before the
    // rename costs nothing. Best effort: where links can't be made, undo has its own.
    const fs::path keptOld = tempPath.string() + "-old";
    const bool oldKept = ::link(target.c_str(), keptOld.c_str()) == 0;
    base::recordIo(base::IoChange::Link, target, keptOld);
    if (!namesOpenFile(tempPath, tempFd.get())) return swapped(keptOld, oldKept, target, "temporary replaced");
    // Renaming over a large archive frees all its blocks, which takes a while too.
    if (!base::whileYielding(yieldOf(host), [&] { return renameFile(tempPath, target); })) {
        return fail("rename over " + target.string());
    }
    if (!namesOpenFile(target, tempFd.get())) return swapped(keptOld, oldKept, target, "temporary replaced at the rename");
    if (oldKept) {
        (void)::unlink(keptOld.c_str());  // a leftover is swept as a temporary
        base::recordIo(base::IoChange::Unlink, keptOld);
    }
    // Only now do they describe the archive's members.
    if (!dropped) keepScanRecords(*plan, dir);
    std::erase_if(givenBack, [&](const std::string& name) { return leaveDatPacked(*plan, dir, name); });
    if (!base::whileYielding(yieldOf(host), [&] { return syncDirectory(parent); })) {
        RepackResult result;
        result.replaced = true;
        result.reason = "flush directory " + parent.string();
        result.installed = installed;
        return result;
    }
    RepackResult result;
    result.ok = result.replaced = true;
    result.installed = installed;
    return result;
}

}  // namespace

RepackResult repackPacket(const fs::path& archivePath, const fs::path& dir, std::string_view pattern, Host* host,
                          const BeforeReplace& beforeReplace, const StreamKey* key,
                          const std::vector<rebuild::DeflatedCopy>* deflated, WorkFiles workFiles,
                          const std::vector<std::uint8_t>* ledger) {
    std::vector<std::string> givenBack;
    RepackResult result =
        repackInto(archivePath, dir, pattern, host, beforeReplace, key, deflated, workFiles, ledger, givenBack);
    result.workCopyGivenUp = !givenBack.empty();
    return result;
}

std::optional<std::vector<std::uint8_t>> ledgerFieldOf(const fs::path& archivePath) {
    if (injectedFault(IoOp::Open)) return std::nullopt;
    int error = 0;
    ZipHandle archive = openArchiveForReading(archivePath, &error);
    if (!archive) {
        // One that is no archive has no ledger; one the system can't read may have one.
        if (isReadError(error)) return std::nullopt;
        return std::vector<std::uint8_t>{};
    }
    return ledgerBytesOf(archive.get());
}

}  // namespace pakmeld::ops
