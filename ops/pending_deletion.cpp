#include "ops/pending_deletion.h"

#include <unistd.h>

#include "base/file_ops.h"
#include "base/io_fault.h"
#include "ops/destination_lock.h"
#include "ops/messages.h"
#include "ops/record_file.h"
#include "ops/undo_set.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::HiddenFiles;
using base::listFiles;
using base::removeFile;

namespace {

constexpr std::string_view kHeader = "pakmeld-merged 1\n";
constexpr std::string_view kPurpose = "pakmeld merged sources record";

std::optional<PendingDeletion> parse(std::string_view text) {
    if (text.rfind(kHeader, 0) != 0) return std::nullopt;
    text.remove_prefix(kHeader.size());
    PendingDeletion pending;
    bool first = true;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // cut short
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (first) {
            const auto archive = parseIdentity(line);
            if (!archive) return std::nullopt;
            pending.archive = *archive;
            first = false;
            continue;
        }
        const auto source = parseFileIdentity(line);
        if (!source) return std::nullopt;
        pending.sources.push_back({source->first, source->second});
    }
    if (first) return std::nullopt;
    return pending;
}

}  // namespace

fs::path pendingDeletionFile(const fs::path& archive) {
    return besideArchive(archive, ".pakmeld-merged");
}

RecordWritten recordPendingDeletion(const fs::path& archive, const PendingDeletion& pending,
                                    const std::optional<StreamKey>& key) {
    std::string text(kHeader);
    text += identityText(pending.archive) + "\n";
    for (const MergedSource& source : pending.sources) text += fileIdentityText(source.path, source.identity) + "\n";
    return writeRecordFile(pendingDeletionFile(archive), key ? sealRecord(kPurpose, text, *key) : text);
}

std::optional<PendingDeletion> readPendingDeletion(const fs::path& archive, const std::optional<StreamKey>& key) {
    const auto text = readRecordFile(pendingDeletionFile(archive));
    const auto body = text ? unsealRecord(kPurpose, *text, key) : std::nullopt;
    if (!body) return std::nullopt;
    return parse(*body);
}

void dropPendingDeletion(const fs::path& archive) {
    // Past the seam: a record left behind is finished or dropped by the next run,
    // which deletes only sources still identical to those merged. A file of that
    // name that is not ours is left where someone else put it.
    const fs::path record = pendingDeletionFile(archive);
    (void)RecordFolder(record.parent_path()).remove(record.filename().string());
}

DeletionOutcome deleteMergedSources(const fs::path& archive, const PendingDeletion& pending,
                                    const std::optional<StreamKey>& key) {
    DeletionOutcome outcome;
    for (const MergedSource& source : pending.sources) {
        const std::string name = source.path.filename().string();
        const auto now = identifyFile(source.path);
        if (!now || *now != source.identity) continue;  // gone already, or another file now
        const SourceKeeping kept = keepMergedSource(archive, pending.archive, source.path, source.identity, key);
        if (kept == SourceKeeping::Kept) {
            outcome.deleted.push_back(name);
            continue;
        }
        if (kept == SourceKeeping::Stays || kept == SourceKeeping::Blocked) {
            outcome.stayed.push_back(name);
            continue;
        }
        if (kept == SourceKeeping::Dropped) outcome.undoDropped = true;
        if (removeFile(source.path)) {
            outcome.deleted.push_back(name);
        } else {
            outcome.notDeleted.push_back(name);
        }
    }
    // A set dropped by a later source no longer gives anything back.
    if (outcome.undoDropped) {
        outcome.notDeleted.insert(outcome.notDeleted.begin(), outcome.stayed.begin(), outcome.stayed.end());
        outcome.stayed.clear();
    }
    dropPendingDeletion(archive);
    return outcome;
}

LateDeletion finishPendingDeletion(const fs::path& archive, const std::optional<StreamKey>& key) {
    // First: a set that a crash left prepared must be in place before sources move into it.
    const std::optional<Text> undo = settleUndoSets(archive, key);
    // A record a crash cut short while it was written never took the record's
    // name; with the lock held, its temporary is nobody's. Best effort: a hidden
    // file left here harms nothing.
    const fs::path record = pendingDeletionFile(archive);
    const RecordFolder folder(record.parent_path());
    if (const auto left = listFiles(record.parent_path(), record.filename().string() + "-*", HiddenFiles::Include)) {
        for (const std::string& name : *left) (void)folder.remove(name);  // only ours: another's stays
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(record, ec))) return {undo, {}};
    const auto pending = readPendingDeletion(archive, key);
    // Whole or not there at all, as it is renamed into place: one that is there and
    // can't be read as ours was written by someone else, or with another key.
    if (!pending) {
        // Someone else's is moved out of the record's way, as it is, so that it is
        // named once and the next record of ours can take the name.
        const bool ours = folder.owns(record.filename().string());
        if (ours) {
            dropPendingDeletion(archive);
        } else {
            (void)folder.setAside(record.filename().string());
        }
        const Text why = msg::deletionRecordNotTrusted(archive.filename().string(), record.filename().string(), ours);
        return {undo ? Text{undo->it + " " + why.it, undo->en + " " + why.en} : why, {}};
    }
    const auto now = identifyArchive(archive);
    // The merge that wrote it never put its archive in place (or a record not
    // whole): its sources were not merged, and stay.
    if (!now || now->file != pending->archive.file || now->directoryCrc != pending->archive.directoryCrc) {
        dropPendingDeletion(archive);
        return {undo, {}};
    }
    const DeletionOutcome outcome = deleteMergedSources(archive, *pending, key);
    LateDeletion late;
    for (const MergedSource& source : pending->sources) {
        if (!fs::exists(fs::symlink_status(source.path, ec))) late.deleted.push_back(source.path);
    }
    if (!outcome.deleted.empty() || !outcome.notDeleted.empty() || !outcome.stayed.empty()) {
        late.message = msg::mergedSourcesDeletedLate(archive.filename().string(), outcome.deleted, outcome.notDeleted,
                                                     outcome.stayed);
    }
    if (outcome.undoDropped) late.message = msg::undoNotKept(archive.filename().string());
    if (!late.message) late.message = undo;
    return late;
}

}  // namespace pakmeld::ops
