// The one way a destination archive changes: a transaction one level above the
// work copy's (work_copy_change.h), as a ref transaction is in git. It holds the
// archive's lock for the whole run, settles first what a run cut short left, and
// ends in a commit or an abort.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ops/archive_identity.h"
#include "ops/destination_lock.h"
#include "ops/host.h"
#include "ops/pending_deletion.h"
#include "ops/undo_set.h"
#include "ops/work_copy.h"

namespace pakmeld::ops {

struct DestinationChangeRequest {
    std::filesystem::path archive;      // the destination, as the user named it
    std::string shownName;              // the archive as messages name it
    // Told what settling found (an undo or a deletion finished now); null: the
    // caller reads settled() and says it in its own way.
    Host* host = nullptr;
    std::chrono::milliseconds wait{0};  // for another run to let go of the lock
    // The user's key, which signs the deletion record and the undo set's records:
    // none of them is trusted without it (none, no undo set is kept).
    std::optional<StreamKey> key;
};

// What a change found of the work copy it is to be made from.
struct WorkCopyCheck {
    bool unfinished = false;  // a run that broke off left it marked, or it has no record (work_copy.h)
    bool foreign = false;     // not the packet of the archive as it now is (work_copy.h)
    // What the record knows of the files' streams; none unless trusted.
    WorkStreams streams = {};
    bool trusted() const { return !unfinished && !foreign; }
};

// Reads only: whether `work2` may be the source of a change of `archive` (a dry
// run's look, without the lock; a change asks through checkWorkCopy).
WorkCopyCheck checkWorkCopyOf(const std::filesystem::path& work2, const std::filesystem::path& archive);

struct DestinationCommit {
    // The archive the change put in place, as the step that replaced it reported it.
    std::optional<ArchiveIdentity> installed;
    // The work copy that stays as the new archive's packet (the window's work2):
    // its record names it, finished, in one write. Empty: none stays (it goes with
    // the run, or could not be made whole again), and its record stays marked.
    std::filesystem::path workCopy;
    // What is known of its files' streams in the new archive, as the step that
    // replaced it gave them back; written with the binding.
    WorkStreams streams = {};
    Host* host = nullptr;  // told what could not be done; null: nobody
};

struct SourceDeletionResult {
    bool recorded = false;    // false: the record could not be written, and every source stays
    DeletionOutcome outcome;  // what became of each source, once recorded
};

struct DestinationCommitResult {
    bool bound = false;  // the work copy is on record as the new archive's packet, and trusted again
};

// One run's change of one destination. Its steps, in order:
//   begin (the constructor): takes the lock, then settles what a run cut short
//     left (an undo to finish, the sources of a merge still to delete), so that
//     everything after sees the archive and its undo set as they really are;
//   keepUndo / deleteAfterwards: what the change keeps and records;
//   readyToReplace: just before the caller's step puts the new archive in place
//     (the rebuild's or the rename's last moment), the deletion record and the
//     undo set are made;
//   settle: just after, the undo set becomes the archive's, or goes;
//   commit: the work copy is bound to the new archive; or abort, which leaves the
//     archive, its undo set and its deletion record as they were.
// One run holds one change: a caller that holds it (pakmeld-cli for the whole
// command) passes it to the operations, which then take no lock of their own.
class DestinationChange {
public:
    explicit DestinationChange(DestinationChangeRequest request);
    ~DestinationChange();  // aborts a change that was not committed
    DestinationChange(const DestinationChange&) = delete;
    DestinationChange& operator=(const DestinationChange&) = delete;

    const std::filesystem::path& archive() const { return request_.archive; }
    bool held() const { return lock_.held(); }
    const DestinationLock& lock() const { return lock_; }
    // Throws OpError naming the archive when the lock is not held: another run
    // has it, or its file could not be made (with the system's reason).
    void requireHeld() const;
    // What begin settled: the message it told, and the sources it deleted now.
    const LateDeletion& settled() const { return settled_; }

    // Reads only: whether `work2` may be the change's source.
    WorkCopyCheck checkWorkCopy(const std::filesystem::path& work2) const;

    // The change keeps the state it replaces for an undo, unless `wanted` is false
    // (then an earlier change's set, outdated by this one, goes).
    void keepUndo(ChangeKind kind, bool wanted);
    // The sources that are deleted once the new archive is in place: recorded
    // beside it before it is, so that a crash can't lead to a second merge.
    void deleteAfterwards(std::vector<MergedSource> sources);

    // The last moment before the new archive `produced` takes the old one's place:
    // records the deletion and prepares the undo set (with `movedSources`, files
    // the step itself takes from where they lie). False when the deletion could
    // not be recorded: the step must not replace the archive.
    [[nodiscard]] bool readyToReplace(const ArchiveIdentity& produced,
                                      const std::vector<std::filesystem::path>& movedSources = {});
    // readyToReplace found the deletion record's name leading to another file once
    // written (someone who may write to the folder swapped it).
    bool recordSwapped() const { return recordSwapped_; }
    // readyToReplace made the undo set the change wanted.
    bool undoPrepared() const { return undo_ && undo_->prepared(); }

    // Just after the step: `replaced` says whether the new archive is in place.
    void settle(bool replaced);
    // An undo set was wanted and the change has none.
    bool undoLost() const { return undo_ && undo_->lost(); }
    // settle moved a folder that can't be trusted out of the undo set's way: what
    // to tell the user (commit tells it).
    std::optional<Text> undoSetAside() const { return undo_ ? undo_->setAside() : std::nullopt; }
    // Gives up the settled undo set, to free the room its records take.
    [[nodiscard]] bool discardUndo() { return undo_ && undo_->discard(); }

    // With the new archive in place: binds the work copy to it and removes its
    // marker, giving up the undo set first on a full disk, where its records may
    // hold the room needed. Tells the host, in order, what could not be done (the
    // record, or the marker, which then stays: the next operation asks for the
    // destination again), that a folder that can't be trusted was moved out of the
    // undo set's way, that the undo set was lost, and a cancel that came too late.
    DestinationCommitResult commit(const DestinationCommit& request);

    // After the commit, under the same lock: deletes the sources of deleteAfterwards
    // still identical to what was merged into `installed`. The record goes first,
    // unless readyToReplace wrote it, so that a run killed meanwhile finishes the
    // deletion instead of merging them again.
    SourceDeletionResult deleteSources(const ArchiveIdentity& installed);

    // Leaves everything as it was: after a settle without the replacement, the
    // deletion record goes (settle took the prepared undo set away already). Once
    // the new archive is in place, or when the step ended without a settle, the
    // record stays for the next run's begin to finish or drop. Ends the change.
    void abort();

private:
    DestinationChangeRequest request_;
    DestinationLock lock_;
    LateDeletion settled_;
    std::optional<UndoKeeper> undo_;
    std::vector<MergedSource> toDelete_;
    bool deletionRecorded_ = false;
    bool recordSwapped_ = false;
    bool settledUndo_ = false;
    bool replaced_ = false;
    bool ended_ = false;
};

}  // namespace pakmeld::ops
