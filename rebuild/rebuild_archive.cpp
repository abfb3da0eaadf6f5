#include "rebuild/rebuild_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "base/file_ops.h"
#include "base/io_fault.h"
#include "base/temp_file.h"
#include "base/unique_fd.h"
#include "rebuild/archive_write.h"
#include "rebuild/member_unpack.h"
#include "rebuild/packed_fill.h"
#include "rebuild/scan_record.h"
#include "rebuild/zip_handles.h"

namespace pakmeld::rebuild {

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

namespace {

RebuildResult failure(std::string reason) {
    RebuildResult result;
    result.reason = std::move(reason);
    return result;
}

// Another file took the temporary's name before the rename: the old archive goes back
// in place, under the lock still held, and whatever took the name is not installed.
RebuildResult swapped(const fs::path& keptOld, bool oldKept, const fs::path& target, std::string reason) {
    if (oldKept && ::rename(keptOld.c_str(), target.c_str()) != 0) reason += ", old archive kept as " + keptOld.string();
    if (oldKept) base::recordIo(base::IoChange::Rename, keptOld, target);
    RebuildResult result = failure(std::move(reason));
    result.swapped = true;
    return result;
}

// The first member whose bare name matches `pattern`.
std::optional<std::uint64_t> firstMemberMatching(zip_t* archive, const std::string& pattern) {
    const std::uint64_t count = memberCount(archive);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto name = memberEntryAt(archive, i).name;
        if (name && wildcardMatch(pattern, bareMemberName(*name))) return i;
    }
    return std::nullopt;
}

// The ledger bytes of an open archive's ledger member; empty without one.
std::vector<std::uint8_t> ledgerBytesIn(zip_t* archive, const std::string& memberPattern) {
    if (archive == nullptr) return {};
    const auto member = firstMemberMatching(archive, memberPattern);
    if (!member) return {};
    return ledgerFieldAt(archive, *member);
}

LedgerPlacement ledgerOn(const RepackPlan& plan, const std::string& memberPattern, std::vector<std::uint8_t> ledger) {
    const auto member = std::find_if(plan.members.begin(), plan.members.end(),
                                     [&](const PlannedMember& m) { return wildcardMatch(memberPattern, m.name); });
    if (member == plan.members.end()) return {.member = std::nullopt, .bytes = {}};  // nothing to carry it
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

// Gives back the texts appended to each file of `pattern` whose old member the plan
// continues: zip_close reads none of the file, so what follows the old member's
// bytes is cut off, and once the archive is in place the file is left packed
// (leavePacked). The names of the files cut; one that can't be cut keeps its texts,
// and the rebuild goes on all the same.
std::vector<std::string> giveBackAppendedTexts(const RepackPlan& plan, zip_t* old, const fs::path& dir,
                                               const std::string& pattern) {
    std::vector<std::string> cut;
    if (old == nullptr) return cut;
    for (const PlannedMember& member : plan.members) {
        if (member.kind != PlannedMember::Kind::Spliced || !member.record || !wildcardMatch(pattern, member.name)) {
            continue;
        }
        const auto size = memberEntryAt(old, member.oldIndex).size;
        if (!size) continue;
        if (injectedFault(IoOp::Write) || ::truncate((dir / member.name).c_str(), static_cast<off_t>(*size)) != 0) {
            continue;
        }
        cut.push_back(member.name);
    }
    return cut;
}

// The file that gave back its texts, left packed as an unpack leaves a member of
// ours: the new member's size and date, none of the texts, and its packed facts
// in `streams`, so that no byte of it is read again but from the member, which the
// next rebuild continues. The bytes before the texts stay: giving back their room
// would make the merge wait while the file system frees them. The facts are only
// on record once the caller writes its record, after this, so a file cut short
// never passes for the member's bytes.
bool leavePacked(const RepackPlan& plan, const fs::path& dir, const std::string& name, MemberStreams& streams) {
    const PlannedMember* member = plannedMember(plan, name);
    if (member == nullptr || !member->record) return false;
    const fs::path file = dir / name;
    const std::array<timespec, 2> times{timespec{member->mtime, 0}, timespec{member->mtime, 0}};
    if (injectedFault(IoOp::Write) ||
        ::truncate(file.c_str(), static_cast<off_t>(member->record->summary.uncompressedSize)) != 0 ||
        ::utimensat(AT_FDCWD, file.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
        return false;  // the caller leaves the directory to be chosen again
    }
    keepStream(streams, name, MemberStream::Kind::Packed, *member->record);
    // The packed facts are the ones a rebuild goes by.
    dropStream(streams, name, MemberStream::Kind::Scanned);
    return true;
}

RebuildResult rebuildInto(const RebuildRequest& request, std::vector<std::string>& givenBack,
                          base::RebuildStatistics& statistics, MemberStreams& streams) {
    const fs::path& dir = request.dir;
    const base::Yield& yield = request.yield;
    const base::StreamKey* const key = request.key ? &*request.key : nullptr;
    if (injectedFault(IoOp::Archive)) return failure("archive refused");
    if (!request.lock.held()) return failure("lock " + request.lock.lockFile().string());
    const fs::path& target = request.archive;
    const fs::path& prefix = request.temporaryPrefix;
    // Left by runs that broke off: with the lock held, none of them is still running.
    // One that won't go is a sign of trouble in the directory.
    if (!removeTemporaries(prefix)) return failure("stale temporary " + prefix.string());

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
    const std::vector<std::uint8_t> carried =
        request.ledger ? *request.ledger : ledgerBytesIn(old.get(), request.ledgerMemberPattern);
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
            return base::whileYielding(yield, [&] { return fillPackedBeginning(old.get(), dir, name, streams); });
        });
    };
    bool dropped = false;
    for (zip_t* from = old.get();;) {
        plan.emplace(prepareMembers(from, target, dir, *names, parent, tempPath.filename().string() + "-", yield, key,
                                    request.deflated, streams));
        statistics += plan->statistics;
        if (!plan->failure.empty()) {
            // The old archive can't continue a file left packed: unpacked, it takes the usual way.
            if (plan->unpackFirst.empty()) return fail(std::move(plan->failure));
            if (!unpackPacked(plan->unpackFirst)) return fail("unpack " + plan->unpackFirst.front());
            plan->temporaries.removeAll();
            continue;
        }
        if (request.workFiles == WorkFiles::Dropped) dropped = dropTakenFiles(*plan, dir) || dropped;
        if (request.workFiles == WorkFiles::LeftPacked && givenBack.empty()) {
            givenBack = giveBackAppendedTexts(*plan, from, dir, request.leftPackedPattern);
        }
        auto reason = writePlannedArchive(tempFd.get(), dir, *plan, old.get(), target,
                                          ledgerOn(*plan, request.ledgerMemberPattern, carried), yield, statistics);
        if (!reason) break;
        // An old member that was not as planned, found as its bytes were copied:
        // nothing was written, and the archive is rebuilt without taking from it.
        if (from == nullptr || !plan->oldMemberMismatched()) return fail(std::move(*reason));
        if (dropped || !givenBack.empty()) {
            RebuildResult failed = fail("old member other than planned, files dropped or cut: " + *reason);
            failed.oldArchiveMismatched = true;
            for (const PlannedMember& member : plan->members) {
                if (member.mismatch && member.mismatch->load()) failed.damagedMember = member.name;
            }
            return failed;
        }
        plan->temporaries.removeAll();
        std::vector<std::string> packed;
        for (const std::string& name : *names) {
            if (findStream(streams, name, MemberStream::Kind::Packed) != nullptr) packed.push_back(name);
        }
        if (!unpackPacked(packed)) return fail("unpack " + packed.front());
        from = nullptr;
    }
    // Deleting the deflate data of a large member takes longer than the window may
    // go without repainting.
    (void)base::whileYielding(yield, [&] {
        plan->temporaries.removeAll();
        return true;
    });
    old.reset();
    struct stat st {};
    if (::fstat(tempFd.get(), &st) != 0 || st.st_size == 0) return fail("archive not written");
    takeOverOwnership(tempFd.get(), target);
    if (!base::whileYielding(yield, [&] { return syncOpenFile(tempFd.get()); })) {
        return fail("flush " + tempPath.string());
    }
    if (request.beforeInstall) {
        if (auto refused = request.beforeInstall({.fd = tempFd.get(), .temporary = tempPath})) {
            return fail(std::move(*refused));
        }
    }
    // The old archive keeps a name of its own until the new one is known to be in
    // place, so that a temporary swapped for another file in the instant before the
    // rename costs nothing. Best effort: where links can't be made, undo has its own.
    const fs::path keptOld = tempPath.string() + "-old";
    const bool oldKept = ::link(target.c_str(), keptOld.c_str()) == 0;
    base::recordIo(base::IoChange::Link, target, keptOld);
    if (!namesOpenFile(tempPath, tempFd.get())) return swapped(keptOld, oldKept, target, "temporary replaced");
    // Renaming over a large archive frees all its blocks, which takes a while too.
    if (!base::whileYielding(yield, [&] { return renameFile(tempPath, target); })) {
        return fail("rename over " + target.string());
    }
    if (!namesOpenFile(target, tempFd.get())) return swapped(keptOld, oldKept, target, "temporary replaced at the rename");
    if (oldKept) {
        (void)::unlink(keptOld.c_str());  // a leftover is swept as a temporary
        base::recordIo(base::IoChange::Unlink, keptOld);
    }
    // Only now do they describe the archive's members.
    if (!dropped) keepScanRecords(*plan, streams);
    std::erase_if(givenBack, [&](const std::string& name) { return leavePacked(*plan, dir, name, streams); });
    if (!base::whileYielding(yield, [&] { return syncDirectory(parent); })) {
        RebuildResult result;
        result.replaced = true;
        result.reason = "flush directory " + parent.string();
        return result;
    }
    RebuildResult result;
    result.ok = result.replaced = true;
    return result;
}

}  // namespace

RebuildResult rebuildArchive(const RebuildRequest& request) {
    std::vector<std::string> givenBack;
    base::RebuildStatistics statistics;
    MemberStreams streams = request.streams;
    RebuildResult result = rebuildInto(request, givenBack, statistics, streams);
    result.streams = std::move(streams);
    result.workCopyGivenUp = !givenBack.empty();
    result.statistics = statistics;
    return result;
}

std::optional<std::vector<std::uint8_t>> ledgerBytesOf(const fs::path& archive, const std::string& memberPattern) {
    if (injectedFault(IoOp::Open)) return std::nullopt;
    int error = 0;
    ZipHandle opened = openArchiveForReading(archive, &error);
    if (!opened) {
        // One that is no archive has no ledger; one the system can't read may have one.
        if (isSystemReadError(error)) return std::nullopt;
        return std::vector<std::uint8_t>{};
    }
    return ledgerBytesIn(opened.get(), memberPattern);
}

}  // namespace pakmeld::rebuild
