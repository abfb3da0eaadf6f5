#include "ops/destination_change.h"

#include <utility>

#include "ops/cancellation.h"
#include "ops/messages.h"
#include "ops/op_error.h"
#include "ops/work_copy.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;

DestinationChange::DestinationChange(DestinationChangeRequest request)
    : request_(std::move(request)), lock_(DestinationLock::take(request_.archive, request_.wait)) {
    // Without the lock nothing of the archive's may be touched; with it, no other
    // run is under way, so whatever a run left is settled before anything reads it.
    if (!lock_.held()) return;
    settled_ = finishPendingDeletion(request_.archive, request_.key);
    if (!lock_.setAside().empty()) {
        const Text aside = msg::lockFileSetAside(lock_.lockFile().string(), lock_.setAside().filename().string());
        settled_.message = settled_.message ? Text{aside.it + " " + settled_.message->it,
                                                   aside.en + " " + settled_.message->en}
                                            : aside;
    }
    if (settled_.message && request_.host != nullptr) request_.host->inform(*settled_.message);
}

DestinationChange::~DestinationChange() {
    if (!ended_) abort();
}

void DestinationChange::requireHeld() const {
    if (lock_.state() == DestinationLock::State::Busy) throw OpError(msg::destinationBusy(request_.shownName));
    if (!lock_.held()) throw OpError(msg::lockFailed(request_.shownName, lock_.error()));
}

WorkCopyCheck checkWorkCopyOf(const fs::path& work2, const fs::path& archive) {
    WorkCopyRecord record = readWorkCopy(work2);
    WorkCopyCheck check{.unfinished = record.unfinished, .foreign = !record.belongsTo(archive), .streams = {}};
    if (check.trusted()) check.streams = std::move(record.streams);
    return check;
}

WorkCopyCheck DestinationChange::checkWorkCopy(const fs::path& work2) const {
    return checkWorkCopyOf(work2, request_.archive);
}

void DestinationChange::keepUndo(ChangeKind kind, bool wanted) {
    undo_.emplace(request_.archive, kind, wanted, request_.key);
}

void DestinationChange::deleteAfterwards(std::vector<MergedSource> sources) { toDelete_ = std::move(sources); }

bool DestinationChange::readyToReplace(const ArchiveIdentity& produced, const std::vector<fs::path>& movedSources) {
    if (!toDelete_.empty()) {
        // Even one that failed may have left a part behind: abort drops it.
        deletionRecorded_ = true;
        const RecordWritten record = recordPendingDeletion(request_.archive, {produced, toDelete_}, request_.key);
        recordSwapped_ = record.swapped();
        if (!record) return false;
    }
    if (undo_) undo_->prepare(produced, movedSources);
    return true;
}

void DestinationChange::settle(bool replaced) {
    replaced_ = replaced;
    settledUndo_ = true;
    if (undo_) undo_->settle(replaced);
}

DestinationCommitResult DestinationChange::commit(const DestinationCommit& request) {
    ended_ = true;
    Host* const h = request.host;
    DestinationCommitResult result;
    if (!request.workCopy.empty()) {
        // Bound to the new archive and trusted again in one write.
        const WorkCopyRecord bound{.origin = request.installed, .unfinished = false, .streams = request.streams};
        if (request.installed) result.bound = writeWorkCopy(request.workCopy, bound);
        if (!result.bound && request.installed && discardUndo()) result.bound = writeWorkCopy(request.workCopy, bound);
        // Left as it was (marked), or gone, the record keeps the work copy from
        // being trusted, and the next operation asks for the destination again;
        // the user hears why.
        if (!result.bound && h != nullptr) {
            h->inform(msg::writeFailedAfterChange((request.workCopy / kWorkCopyRecord).string()));
        }
    }
    if (h != nullptr) {
        if (const auto aside = undoSetAside()) h->inform(*aside);
        if (undoLost()) h->inform(msg::undoNotKept(request_.shownName));
        sayIfCancelledTooLate(*h);
    }
    return result;
}

SourceDeletionResult DestinationChange::deleteSources(const ArchiveIdentity& installed) {
    SourceDeletionResult result;
    if (!deletionRecorded_ && !recordPendingDeletion(request_.archive, {installed, toDelete_}, request_.key)) {
        return result;
    }
    deletionRecorded_ = true;
    result.recorded = true;
    result.outcome = deleteMergedSources(request_.archive, {installed, toDelete_}, request_.key);
    return result;
}

void DestinationChange::abort() {
    ended_ = true;
    // Not settled: the step may or may not have put the new archive in place. The
    // prepared set and the record then stay for the next run's begin, which tells
    // by the archive itself which of the two it is.
    if (!settledUndo_ || replaced_) return;
    if (deletionRecorded_) dropPendingDeletion(request_.archive);
    deletionRecorded_ = false;
}

}  // namespace pakmeld::ops
