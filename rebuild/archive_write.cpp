#include "rebuild/archive_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <utility>

#include "base/file_ops.h"
#include "base/io_fault.h"
#include "rebuild/direct_copy.h"
#include "rebuild/merge_ledger.h"
#include "rebuild/stream_field.h"
#include "rebuild/stream_splice.h"
#include "rebuild/zip_output.h"
#include "rebuild/zip_precompressed.h"

namespace pakmeld::rebuild {

namespace {

using base::injectedFault;
using base::IoOp;

std::string zipError(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// The archive being replaced, as the members taken from it see it.
struct OldArchive {
    zip_t* archive = nullptr;
    std::filesystem::path path;  // the file it was opened from
    std::shared_ptr<DirectCopy> directCopy;  // of the new archive's output
};

// Adds one planned member to `archive`; null when that worked, else why not.
// A plan's own deflate data is read once, by zip_close: its room goes as it is read,
// so that it and the archive it goes into never take theirs together. Data made
// before the plan may serve another plan, should this one fail.
std::optional<std::string> addMember(zip_t* archive, const OldArchive& old, const std::filesystem::path& dir,
                                     const PlannedMember& member, const PlanTemporaries& temporaries) {
    const ScratchData data = temporaries.holds(member.deflated) ? ScratchData::ReleasedAsRead : ScratchData::Kept;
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
        zip_file_extra_field_set(archive, at, kStreamFieldId, ZIP_EXTRA_FIELD_NEW, member.streamField.data(),
                                 static_cast<zip_uint16_t>(member.streamField.size()), ZIP_FL_CENTRAL) != 0) {
        return "extra field " + name + ": " + zipError(archive);
    }
    return std::nullopt;
}

// The ledger on the central entry of its member. Null when that worked, else why not.
std::optional<std::string> attachLedger(zip_t* archive, const RepackPlan& plan, const LedgerPlacement& placement) {
    const std::vector<std::uint8_t>& ledger = placement.bytes;
    if (ledger.empty() || ledger.size() > UINT16_MAX || !placement.member) return std::nullopt;
    if (*placement.member >= plan.members.size()) return std::nullopt;
    const PlannedMember* member = &plan.members[*placement.member];
    // Members are added in the plan's order, so its position is its index.
    const auto at = static_cast<zip_uint64_t>(*placement.member);
    const zip_flags_t both = ZIP_FL_CENTRAL | ZIP_FL_LOCAL;
    if (zip_file_extra_fields_count_by_id(archive, at, kLedgerFieldId, both) > 0 &&
        zip_file_extra_field_delete_by_id(archive, at, kLedgerFieldId, ZIP_EXTRA_FIELD_ALL, both) != 0) {
        return "ledger " + member->name + ": " + zipError(archive);
    }
    if (zip_file_extra_field_set(archive, at, kLedgerFieldId, ZIP_EXTRA_FIELD_NEW, ledger.data(),
                                 static_cast<zip_uint16_t>(ledger.size()), ZIP_FL_CENTRAL) != 0) {
        return "ledger " + member->name + ": " + zipError(archive);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> writePlannedArchive(int tempFd, const std::filesystem::path& dir, const RepackPlan& plan,
                                               zip_t* old, const std::filesystem::path& oldPath,
                                               const LedgerPlacement& ledger, const base::Yield& yield,
                                               base::RebuildStatistics& statistics) {
    int error = 0;
    // The temporary exists already, empty and private, so no one else can read the
    // mail meanwhile; libzip writes into it in large writes, and the bulk of an old
    // member appended to is copied straight from the old archive's file.
    const OldArchive from{old, oldPath, std::make_shared<DirectCopy>()};
    // Counted however the write ends: the bytes were copied all the same.
    struct Counted {
        const DirectCopy& copy;
        base::RebuildStatistics& statistics;
        ~Counted() { statistics.bytesCopiedDirectly += copy.copied(); }
    } counted{*from.directCopy, statistics};
    ZipHandle archive = createArchiveInto(tempFd, &error, from.directCopy);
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
    const bool closed = base::whileYielding(yield, [&] { return zip_close(archive.get()) == 0; });
    if (!closed) return "zip_close: " + zipError(archive.get());
    (void)archive.release();  // closed: zip_close freed the handle
    return std::nullopt;
}

bool removeTemporaries(const std::filesystem::path& prefix) {
    const std::filesystem::path dir = prefix.parent_path().empty() ? std::filesystem::path(".") : prefix.parent_path();
    const std::string start = prefix.filename().string();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return false;
    bool allGone = true;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind(start, 0) != 0) continue;
        const auto type = it->symlink_status(ec).type();
        if (type != std::filesystem::file_type::regular && type != std::filesystem::file_type::symlink) {
            allGone = false;
            continue;
        }
        if (!base::removeFile(it->path())) allGone = false;
    }
    return allGone && !ec;
}

namespace {

// The mode a new file gets from the process's umask.
mode_t defaultFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

void takeOverOwnership(int newArchive, const std::filesystem::path& oldArchive) {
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

std::vector<std::uint8_t> ledgerFieldAt(zip_t* archive, zip_uint64_t index) {
    zip_uint16_t length = 0;
    const zip_uint8_t* field =
        zip_file_extra_field_get_by_id(archive, index, kLedgerFieldId, 0, &length, ZIP_FL_CENTRAL);
    if (field == nullptr) return {};
    return std::vector<std::uint8_t>(field, field + length);
}

}  // namespace pakmeld::rebuild
