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
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/ascii_case.h"
#include "base/file_ops.h"
#include "base/io_fault.h"
#include "base/temp_file.h"
#include "base/unique_fd.h"
#include "ops/destination_lock.h"
#include "rebuild/rebuild.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::createTempFile;
using base::HiddenFiles;
using base::injectedFault;
using base::IoOp;
using base::listFiles;
using base::namesOpenFile;
using base::removeFile;
using base::renameFile;
using base::syncDirectory;
using base::syncOpenFile;
using base::TempFile;
using base::wildcardMatch;
using rebuild::bareMemberName;
using rebuild::openArchiveForReading;
using rebuild::PlannedMember;
using rebuild::RepackPlan;
using rebuild::ScanRecord;
using rebuild::ZipHandle;
using rebuild::writePackedRecord;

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
    Unpacker(zip_t* archive, const fs::path& archivePath, const fs::path& targetDir, Host* host, ScanRecords records,
             const UnpackOptions& options)
        : archive_(archive),
          records_(records),
          options_(options),
          target_(archive, archivePath, targetDir, yieldOf(host)) {}

    enum class Outcome { Written, Skipped, NotWanted };

    bool readError() const { return readError_; }
    bool writeError() const { return writeError_; }
    const std::vector<DroppedMember>& dropped() const { return dropped_; }
    const std::vector<ReplacedMember>& replaced() const { return replaced_; }
    const base::RebuildStatistics& statistics() const { return target_.statistics(); }

    // Unpacks the member when its bare name matches `pattern`.
    Outcome offer(std::uint64_t index, std::string_view pattern) {
        const rebuild::MemberEntry entry = rebuild::memberEntryAt(archive_, index);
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
        return rebuild::trustedStreamOf(archive_, index, *options_.leaveTrustedDatPacked);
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

    zip_t* archive_;
    ScanRecords records_;
    UnpackOptions options_;
    rebuild::DirectoryUnpack target_;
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
std::vector<DeclaredMember> declaredMembers(zip_t* archive, std::string_view pattern, const Unpacker& unpacker) {
    std::vector<DeclaredMember> out;
    const std::uint64_t count = rebuild::memberCount(archive);
    for (std::uint64_t i = 0; i < count; ++i) {
        const rebuild::MemberEntry entry = rebuild::memberEntryAt(archive, i);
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

// The first member of a .INF name: every packet has one.
std::optional<std::uint64_t> infMemberIndex(zip_t* archive) {
    const std::uint64_t count = rebuild::memberCount(archive);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto name = rebuild::memberEntryAt(archive, i).name;
        if (name && wildcardMatch("*.inf", bareMemberName(*name))) return i;
    }
    return std::nullopt;
}

// The ledger bytes of an open archive's .INF entry; empty without one.
std::vector<std::uint8_t> ledgerBytesOf(zip_t* archive) {
    if (archive == nullptr) return {};
    const auto inf = infMemberIndex(archive);
    if (!inf) return {};
    return rebuild::ledgerFieldAt(archive, *inf);
}

// The ledger goes on the .INF's entry: every packet has one, and a reader never
// looks at its extra fields.
rebuild::LedgerPlacement ledgerOnInf(const RepackPlan& plan, std::vector<std::uint8_t> ledger) {
    const auto member = std::find_if(plan.members.begin(), plan.members.end(),
                                     [](const PlannedMember& m) { return wildcardMatch("*.inf", m.name); });
    if (member == plan.members.end()) return {.member = std::nullopt, .bytes = {}};  // no packet: no ledger to carry
    return {.member = static_cast<std::size_t>(member - plan.members.begin()), .bytes = std::move(ledger)};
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
        const auto size = rebuild::memberEntryAt(old, member.oldIndex).size;
        if (!size) continue;
        if (injectedFault(IoOp::Write) || ::truncate((dir / member.name).c_str(), static_cast<off_t>(*size)) != 0) {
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
    if (!isDirectory(targetDir)) return result;
    if (injectedFault(IoOp::Open)) {
        result.readError = true;
        return result;
    }
    int error = 0;
    result.statistics.archiveOpens = 1;
    ZipHandle archive = openArchiveForReading(archivePath, &error);
    if (!archive) {
        // A file that is no archive is the packet's fault; one the system can't read is not.
        result.readError = rebuild::isSystemReadError(error);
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

    const std::uint64_t count = rebuild::memberCount(archive.get());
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
    return result;
}

namespace {

RepackResult repackInto(const RepackRequest& request, std::vector<std::string>& givenBack,
                        base::RebuildStatistics& statistics) {
    const fs::path& dir = request.dir;
    Host* const host = request.host;
    const StreamKey* const key = request.key ? &*request.key : nullptr;
    if (injectedFault(IoOp::Archive)) return failure("archive refused");
    // A link stays a link: the file it leads to is the one replaced.
    const fs::path target = resolvedArchivePath(request.archivePath);
    const DestinationLock lock = DestinationLock::take(target);
    if (!lock.held()) {
        RepackResult busy = failure("lock " + lock.lockFile().string());
        busy.busy = lock.state() == DestinationLock::State::Busy;
        return busy;
    }
    const fs::path prefix = repackTempPrefix(target);
    // Left by runs that broke off: with the lock held, none of them is still running.
    // One that won't go is a sign of trouble in the directory.
    if (!rebuild::removeTemporaries(prefix)) return failure("stale temporary " + prefix.string());

    const auto names = listFiles(dir, request.pattern, HiddenFiles::Skip);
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
    ++statistics.archiveOpens;
    const std::vector<std::uint8_t> carried = request.ledger ? *request.ledger : ledgerBytesOf(old.get());
    std::optional<RepackPlan> plan;
    auto fail = [&](std::string reason) {
        if (plan) plan->temporaries.removeAll();
        // Best effort: the rebuild already failed and the old archive is untouched.
        (void)rebuild::removeTemporaries(tempPath);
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
                                             yieldOf(host), key, request.deflated));
        statistics += plan->statistics;
        if (!plan->failure.empty()) {
            // The old archive can't continue a file left packed: unpacked, it takes the usual way.
            if (plan->unpackFirst.empty()) return fail(std::move(plan->failure));
            if (!unpackPacked(plan->unpackFirst)) return fail("unpack " + plan->unpackFirst.front());
            plan->temporaries.removeAll();
            continue;
        }
        if (request.workFiles == WorkFiles::Dropped) dropped = dropTakenFiles(*plan, dir) || dropped;
        if (request.workFiles == WorkFiles::DatLeftPacked && givenBack.empty()) {
            givenBack = giveBackAppendedTexts(*plan, from, dir);
        }
        auto reason = rebuild::writePlannedArchive(tempFd.get(), dir, *plan, old.get(), target,
                                                   ledgerOnInf(*plan, carried), yieldOf(host), statistics);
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
    rebuild::takeOverOwnership(tempFd.get(), target);
    if (!base::whileYielding(yieldOf(host), [&] { return syncOpenFile(tempFd.get()); })) {
        return fail("flush " + tempPath.string());
    }
    // A rename keeps the file, its size and its date: this is the archive as it will be.
    auto installed = identifyOpenArchive(tempFd.get(), request.archivePath);
    if (!installed) return fail("read back " + tempPath.string());
    if (request.beforeReplace && !request.beforeReplace(*installed)) return fail("refused before the rename");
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

RepackResult repackPacket(const RepackRequest& request) {
    std::vector<std::string> givenBack;
    base::RebuildStatistics statistics;
    RepackResult result = repackInto(request, givenBack, statistics);
    result.workCopyGivenUp = !givenBack.empty();
    result.statistics = statistics;
    return result;
}

std::optional<std::vector<std::uint8_t>> ledgerFieldOf(const fs::path& archivePath) {
    if (injectedFault(IoOp::Open)) return std::nullopt;
    int error = 0;
    ZipHandle archive = openArchiveForReading(archivePath, &error);
    if (!archive) {
        // One that is no archive has no ledger; one the system can't read may have one.
        if (rebuild::isSystemReadError(error)) return std::nullopt;
        return std::vector<std::uint8_t>{};
    }
    return ledgerBytesOf(archive.get());
}

}  // namespace pakmeld::ops
