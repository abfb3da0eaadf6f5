#include "ops/archive.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <optional>
#include <vector>

#include "base/ascii_case.h"
#include "base/file_ops.h"
#include "base/io_fault.h"
#include "ops/destination_lock.h"
#include "rebuild/rebuild.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::injectedFault;
using base::IoOp;
using base::wildcardMatch;
using rebuild::bareMemberName;
using rebuild::ScanRecord;

namespace {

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

class Unpacker {
public:
    Unpacker(rebuild::ArchiveUnpack& archive, ScanRecords records, const UnpackOptions& options)
        : records_(records), options_(options), target_(archive) {}

    enum class Outcome { Written, Skipped, NotWanted };

    bool readError() const { return readError_; }
    bool writeError() const { return writeError_; }
    const std::vector<DroppedMember>& dropped() const { return dropped_; }
    const std::vector<ReplacedMember>& replaced() const { return replaced_; }
    const base::RebuildStatistics& statistics() const { return target_.statistics(); }

    // Unpacks the member when its bare name matches `pattern`.
    Outcome offer(std::uint64_t index, std::string_view pattern) {
        const rebuild::MemberEntry entry = target_.memberAt(index);
        if (!entry.name) return drop(std::to_string(index), DropReason::Damaged);
        const std::string name = bareMemberName(*entry.name);
        // Directory entries have no bare name and are not members to unpack.
        if (name.empty() || !wildcardMatch(pattern, name)) return Outcome::NotWanted;
        // libzip reads a name with control characters as CP 437 and turns them into
        // symbols, so the raw name is checked too.
        const std::string shownName = entry.rawName.value_or(*entry.name);
        if (!entry.rawName) return drop(shownName, DropReason::Damaged);
        if (auto fault = nameFault(name)) return drop(shownName, *fault);
        if (auto fault = nameFault(bareMemberName(*entry.rawName))) return drop(shownName, *fault);
        if (!entry.plainFile) return drop(shownName, DropReason::NotPlainFile);
        if (!entry.described) return drop(shownName, DropReason::Damaged);
        if (entry.encrypted) return drop(shownName, DropReason::Encrypted);
        if (!entry.storedOrDeflated) return drop(shownName, DropReason::UnsupportedMethod);
        if (auto packed = trustedStream(index, name); packed && leavePacked(entry, name, *packed)) {
            // Left in the archive: written, as far as the work area is concerned.
        } else if (!packed && scanAndLeavePacked(entry, name)) {
            // Likewise, found whole by the one pass that placed its last block.
        } else if (!extract(entry, name)) {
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
    std::optional<ScanRecord> trustedStream(std::uint64_t index, const std::string& name) const {
        if (options_.leaveTrustedDatPacked == nullptr || !wildcardMatch("*.dat", name)) return std::nullopt;
        return target_.trustedStream(index, *options_.leaveTrustedDatPacked);
    }

    // Whether the member is a .DAT that the options leave packed without a key's word.
    bool leavesScanned(const rebuild::MemberEntry& entry, const std::string& name) const {
        return options_.leaveScannedDatPacked && wildcardMatch("*.dat", name) && entry.deflated && entry.checkable;
    }

private:
    // Left in the archive: the file holds none of its bytes (DirectoryUnpack::leavePacked).
    bool leavePacked(const rebuild::MemberEntry& entry, const std::string& name, const ScanRecord& packed) {
        return target_.leavePacked(entry, name, packed);
    }

    // A .DAT that no key vouches for, where the options say so: its stream is
    // inflated once, to find where it may be continued and to check it whole,
    // and none of its bytes is written; then it is left packed as a trusted one
    // is. False when that can't be done: it is then unpacked as any other.
    bool scanAndLeavePacked(const rebuild::MemberEntry& entry, const std::string& name) {
        if (!leavesScanned(entry, name)) return false;
        const auto record = target_.scannedRecord(entry);
        return record && leavePacked(entry, name, *record);
    }

    bool extract(const rebuild::MemberEntry& entry, const std::string& name) {
        const auto written = target_.write(entry, name, recordWanted(name),
                                           options_.inflateSegmentsWith
                                               ? std::optional<StreamKey>(*options_.inflateSegmentsWith)
                                               : std::nullopt);
        if (written.readFailed) readError_ = true;
        if (written.writeFailed) writeError_ = true;
        return written.ok;
    }

    Outcome drop(std::string name, DropReason reason) {
        dropped_.push_back({std::move(name), reason});
        return Outcome::Skipped;
    }

    // Whether the record that a rebuild needs to append to the member is looked for
    // as it is inflated: for every large member, or the .DAT's alone.
    bool recordWanted(const std::string& name) const {
        if (records_ == ScanRecords::Skip) return false;
        return records_ == ScanRecords::Keep || wildcardMatch("*.dat", name);
    }

    ScanRecords records_;
    UnpackOptions options_;
    rebuild::ArchiveUnpack& target_;
    bool readError_ = false;
    bool writeError_ = false;
    std::vector<DroppedMember> dropped_;
    std::vector<ReplacedMember> replaced_;
    std::map<std::string, std::string> writtenNames_;  // lower-case bare name: the member's own
};

bool isDirectory(const fs::path& dir) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the members matching `pattern` declare, for the space check.
std::vector<DeclaredMember> declaredMembers(const rebuild::ArchiveUnpack& archive, std::string_view pattern,
                                            const Unpacker& unpacker) {
    std::vector<DeclaredMember> out;
    const std::uint64_t count = archive.memberCount();
    for (std::uint64_t i = 0; i < count; ++i) {
        const rebuild::MemberEntry entry = archive.memberAt(i);
        if (!entry.name || !entry.size) continue;
        const std::string name = bareMemberName(*entry.name);
        if (!name.empty() && wildcardMatch(pattern, name)) {
            out.push_back({.name = name,
                           .size = *entry.size,
                           .leftPacked = unpacker.trustedStream(i, name).has_value() ||
                                         unpacker.leavesScanned(entry, name)});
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

fs::path repackTempPrefix(const fs::path& archivePath) {
    return besideArchive(archivePath, ".pakmeld-tmp");
}

UnpackResult unpackPacket(const fs::path& archivePath, const fs::path& targetDir, std::string_view pattern,
                          Host* host, ScanRecords records, const UnpackOptions& options) {
    UnpackResult result;
    result.streams = options.streams;  // as they stand, should nothing be written
    if (!isDirectory(targetDir)) return result;
    if (injectedFault(IoOp::Open)) {
        result.readError = true;
        return result;
    }
    result.statistics.archiveOpens = 1;
    // A file that is no archive is the packet's fault; one the system can't read is not.
    const auto archive = rebuild::ArchiveUnpack::open(archivePath, targetDir, yieldOf(host), result.readError,
                                                      streamsOf(options.streams));
    if (!archive) return result;
    result.opened = true;
    // Nothing is written when the members could not all fit: a half-filled disk
    // helps no one, and a member that inflates past what it declares is stopped as
    // it is written. A file system that can't tell its free space is not checked.
    Unpacker unpacker(*archive, records, options);
    if (const auto space = freeSpace(targetDir)) {
        result.shortage =
            spaceShortage(declaredMembers(*archive, pattern, unpacker), space->first, space->second);
        if (result.shortage) {
            result.writeError = true;
            return result;
        }
    }

    const std::uint64_t count = archive->memberCount();
    for (std::uint64_t index = 0; index < count; ++index) {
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
    result.statistics += unpacker.statistics();
    result.streams = shareStreams(archive->streams());
    return result;
}

namespace {

// The caller's lock as the rebuild is shown it: the rebuild takes none of its own.
class HeldDestinationLock final : public rebuild::HeldLock {
public:
    explicit HeldDestinationLock(const DestinationLock& lock) : lock_(lock) {}
    bool held() const override { return lock_.held(); }
    const fs::path& lockFile() const override { return lock_.lockFile(); }

private:
    const DestinationLock& lock_;
};

}  // namespace

RepackResult repackPacket(const RepackRequest& request) {
    const HeldDestinationLock lock(request.lock);
    // A link stays a link: the file it leads to is the one replaced.
    const fs::path target = resolvedArchivePath(request.archivePath);
    std::optional<ArchiveIdentity> installed;
    // A rename keeps the file, its size and its date: this is the archive as it will be.
    const rebuild::BeforeInstall beforeInstall =
        [&](const rebuild::NewArchive& made) -> std::optional<std::string> {
        installed = identifyOpenArchive(made.fd, request.archivePath);
        if (!installed) return "read back " + made.temporary.string();
        if (request.beforeReplace && !request.beforeReplace(*installed)) return "refused before the rename";
        return std::nullopt;
    };
    rebuild::RebuildResult rebuilt = rebuild::rebuildArchive({
        .lock = lock,
        .archive = target,
        .temporaryPrefix = repackTempPrefix(target),
        .dir = request.dir,
        .pattern = request.pattern,
        .yield = yieldOf(request.host),
        .beforeInstall = beforeInstall,
        .key = request.key,
        .deflated = request.deflated,
        .workFiles = request.workFiles == WorkFiles::Dropped        ? rebuild::WorkFiles::Dropped
                     : request.workFiles == WorkFiles::DatLeftPacked ? rebuild::WorkFiles::LeftPacked
                                                                     : rebuild::WorkFiles::Kept,
        // The .DAT is the one file a merge appends to; every packet has one .INF,
        // whose extra fields no reader looks at.
        .leftPackedPattern = "*.dat",
        .ledgerMemberPattern = "*.inf",
        .ledger = request.ledger,
        .streams = streamsOf(request.streams),
    });
    return {.ok = rebuilt.ok,
            .replaced = rebuilt.replaced,
            .reason = std::move(rebuilt.reason),
            .busy = !request.lock.held() && request.lock.state() == DestinationLock::State::Busy,
            .installed = rebuilt.replaced ? installed : std::nullopt,
            .workCopyGivenUp = rebuilt.workCopyGivenUp,
            .oldArchiveMismatched = rebuilt.oldArchiveMismatched,
            .swapped = rebuilt.swapped,
            .damagedMember = std::move(rebuilt.damagedMember),
            .statistics = rebuilt.statistics,
            .streams = shareStreams(std::move(rebuilt.streams))};
}

std::optional<std::vector<std::uint8_t>> ledgerFieldOf(const fs::path& archivePath) {
    return rebuild::ledgerBytesOf(archivePath, "*.inf");
}

}  // namespace pakmeld::ops
