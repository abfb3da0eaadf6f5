// Deleting the merged sources so that a crash can't lead to a second merge of
// them: before the new archive replaces the old one, a record beside it names the
// sources it holds (path and identity); after, they are deleted and the record
// dropped. A later run on that archive finds a record left by a crash and
// finishes the deletions when the new archive is in place, or drops the record
// when the old one still is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ops/archive_identity.h"
#include "ops/record_file.h"
#include "ops/text.h"

namespace pakmeld::ops {

struct MergedSource {
    std::filesystem::path path;  // absolute
    FileIdentity identity;       // as it was merged
};

struct PendingDeletion {
    ArchiveIdentity archive;  // the archive that holds the sources
    std::vector<MergedSource> sources;
};

// Hidden, beside the archive that `archive` really names.
std::filesystem::path pendingDeletionFile(const std::filesystem::path& archive);

// Writes the record durably, signed with `key` (sealRecord); false when it could
// not be written (swapped(): its name led to another file once written, which is
// left alone). Without a key it is written unsigned: the run that writes it
// deletes the sources all the same, but no later run trusts it.
RecordWritten recordPendingDeletion(const std::filesystem::path& archive, const PendingDeletion& pending,
                                    const std::optional<StreamKey>& key);

// The record, when it is one of ours (ownRecord) signed with `key`.
std::optional<PendingDeletion> readPendingDeletion(const std::filesystem::path& archive,
                                                   const std::optional<StreamKey>& key);

struct DeletionOutcome {
    std::vector<std::string> deleted;     // file names
    std::vector<std::string> notDeleted;  // file names of sources that are there and could not go
    // Those that could not go while the archive keeps its undo set all the same:
    // the undo still gives back the archive before the merge.
    std::vector<std::string> stayed;
    // The undo set of the archive could not take a source, and is gone. (One that
    // could not go either keeps the source where it lies, in notDeleted.)
    bool undoDropped = false;
};

// Deletes each source still identical to what was merged, then drops the record.
// While the archive has an undo set (undo_set.h), a deleted source goes into it.
// A source that is gone or changed since is left alone; one that could not be
// deleted is reported, not tried again by later runs.
DeletionOutcome deleteMergedSources(const std::filesystem::path& archive, const PendingDeletion& pending,
                                    const std::optional<StreamKey>& key);

// Drops the record, whatever it held (best effort).
void dropPendingDeletion(const std::filesystem::path& archive);

struct LateDeletion {
    std::optional<Text> message;                // to tell the user; none when nothing was deleted
    std::vector<std::filesystem::path> deleted;  // the sources deleted now
};

// What a run does first on an archive it holds the lock of: settles its undo sets
// (an undo cut short is finished), then finishes or drops a record a crash left.
// A record that can't be trusted (not one of ours, or not signed with `key`) is
// dropped, its sources left where they are, and the message says so.
LateDeletion finishPendingDeletion(const std::filesystem::path& archive, const std::optional<StreamKey>& key);

}  // namespace pakmeld::ops
