#include "ops/merge_driver.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "ops/archive.h"
#include "ops/archive_identity.h"
#include "ops/cancellation.h"
#include "ops/destination_change.h"
#include "ops/merge_ledger.h"
#include "ops/messages.h"
#include "ops/op_error.h"
#include "ops/packet_rules.h"
#include "ops/pending_deletion.h"
#include "ops/record_merge.h"
#include "ops/transfer_buffer.h"
#include "ops/undo_set.h"
#include "ops/work_areas.h"
#include "ops/work_copy.h"
#include "rebuild/rebuild.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::deleteFiles;
using base::HiddenFiles;
using base::holdsAnyFile;
using base::listFiles;
using base::makeDirectory;
using base::nameIn;
using base::removeFile;

namespace {

constexpr const char* kNoDestinationName = "*";
// What the merge deflates while its steps run, in the work root: work3 is cleared
// after each source, and the rebuild comes after the last.
constexpr const char* kDeflatedFti = ".deflated-fti";
constexpr const char* kDeflatedTexts = ".deflated-texts";

// All four required members are looked for, each without regard to case. A work
// area that can't be read is a failure to report, not a packet found invalid.
bool holdsPacket(const fs::path& dir, const std::string& base) {
    const auto names = listFiles(dir, "*", HiddenFiles::Include);
    if (!names) throw OpError(msg::readFailed(dir.string()));
    bool all = true;
    for (const char* extension : {".inf", ".mix", ".fti", ".dat"}) {
        if (!nameIn(*names, base + extension)) all = false;
    }
    return all;
}

// work1 exists and is empty before a source is unpacked into it, so that files of
// a source found invalid never pass for members of the next.
void prepareWork1(const Session& s) {
    if (!makeDirectory(s.work1())) throw OpError(msg::writeFailed(s.work1().string()));
    if (!deleteFiles(s.work1(), "*.*", HiddenFiles::Include)) throw OpError(msg::deleteFailed(s.work1().string()));
}

class MergeRun {
public:
    MergeRun(Session& s, Host& h, PacketList& files, TransferBuffer& buf, SourceDeletion deletion,
             DestinationChange* held)
        : s_(s),
          h_(h),
          files_(files),
          buf_(buf),
          deletion_(deletion),
          change_(held),
          deflates_{s.workRoot / kDeflatedFti, s.workRoot / kDeflatedTexts, {}, {}} {}
    // Tens of MB for a large packet, useless once the run ends.
    ~MergeRun() { dropDeflated(); }
    MergeRun(const MergeRun&) = delete;
    MergeRun& operator=(const MergeRun&) = delete;

    // Set once the archive holds the merged packet.
    bool rebuilt() const { return rebuilt_; }
    std::int64_t total() const { return total_; }
    bool stopped() const { return stopped_; }
    const std::vector<AlreadyMerged>& alreadyMerged() const { return alreadyMerged_; }
    int skippedInvalid() const { return skippedInvalid_; }
    const base::RebuildStatistics& statistics() const { return statistics_; }
    void noteStopped() { stopped_ = true; }

    void run() {
        dropDeflated();  // left by a run that broke off
        if (s_.destName.value != kNoDestinationName && change_ == nullptr) {
            own_.emplace(DestinationChangeRequest{
                .archive = s_.destArchive(), .shownName = s_.destName.value, .host = &h_, .wait = {},
                .key = s_.streamKey});
            change_ = &*own_;
            deselectLateDeleted(change_->settled());
        }
        if (change_ != nullptr) change_->requireHeld();
        for (int i = 0; i < files_.count(); ++i) {
            if (files_.selected(i)) ++toMerge_;
        }
        // Taken before this run changes work2: the marker that its own first source
        // leaves must not stop its second. A work2 of another archive, or of this one
        // before another program changed it, must not be folded into it: the walk
        // stops where an empty work2 would.
        const WorkCopyCheck work2 =
            change_ != nullptr ? change_->checkWorkCopy(s_.work2())
                               : WorkCopyCheck{.unfinished = readWorkCopy(s_.work2()).unfinished,
                                               .foreign = true,
                                               .streams = {}};
        unfinished_ = work2.unfinished;
        stale_ = work2.foreign;
        deflates_.streams = work2.streams;
        if (!stale_) {
            // Nothing to check here: a destination without a .XTI has none to re-extract,
            // and the member checks below judge work2.
            UnpackOptions options;
            options.streams = deflates_.streams;
            const UnpackResult xti =
                unpackPacket(s_.destArchive(), s_.work2(), "*.xti", &h_, ScanRecords::Keep, options);
            statistics_ += xti.statistics;
            deflates_.streams = xti.streams;
            destination_ = identifyFile(s_.destArchive());
            if (s_.streamKey) ledger_ = readLedger(s_.destArchive(), s_.destName.value, *s_.streamKey);
        }
        h_.yield();
        stopIfCancelled(h_);

        const int entries = files_.count();
        for (int i = 0; i < entries; ++i) {
            if (!files_.selected(i)) continue;
            stopIfCancelled(h_);
            if (!takeUp(i)) {
                stopped_ = true;
                return;
            }
        }
        finish();
    }

private:
    // Sources that a run cut short after its rebuild had still to delete. They are
    // in the archive already: deleted now, they can't be merged a second time.
    void deselectLateDeleted(const LateDeletion& late) {
        if (late.deleted.empty()) return;
        for (int i = 0; i < files_.count(); ++i) {
            const fs::path path = identityPath(sourcePath(files_.name(i)));
            for (const fs::path& gone : late.deleted) {
                if (path == gone) files_.setSelected(i, false);
            }
        }
        files_.reread();
    }

    fs::path sourcePath(const std::string& name) const { return fs::path(s_.workPath.value) / name; }

    // The same file as the destination or as a source merged before in this run.
    bool mergedAlready(const std::optional<FileIdentity>& source) const {
        if (!source) return false;
        auto same = [&](const FileIdentity& other) {
            return other.device == source->device && other.inode == source->inode;
        };
        if (destination_ && same(*destination_)) return true;
        return std::any_of(merged_.begin(), merged_.end(), [&](const MergedSource& m) { return same(m.identity); });
    }

    // One selected entry; false when the run stops.
    bool takeUp(int i) {
        ++packetNumber_;
        h_.setStatus2(msg::packetXofY(packetNumber_, toMerge_));
        h_.setStatus(msg::kUnpackingAndChecking);
        if (s_.destName.value == kNoDestinationName) return stop(i, msg::kNoDestination);
        if (files_.currentIndex() < 0) return stop(i, msg::kNoSource);
        const std::string name = files_.name(i);
        if (name == s_.destName.value) {
            h_.inform(msg::kSamePacket);
            skip(i);
            return true;
        }

        // Taken before the unpack: a source that changes afterwards is not deleted.
        const std::optional<FileIdentity> identity = stale_ ? std::nullopt : identifyFile(sourcePath(name));
        if (mergedAlready(identity)) {
            h_.inform(msg::kSamePacket);
            skip(i);
            return true;
        }

        const std::string base = s_.baseName();
        h_.setBusyPointer(true);
        prepareWork1(s_);
        // A source that is no archive shows through the member check that follows. One
        // the system failed to read or write whole would be merged without some of its
        // files, or skipped as invalid when it is not: that stops the run.
        // A source's files are appended from, never appended to: no scan records.
        const UnpackResult unpacked = unpackPacket(sourcePath(name), s_.work1(), "*.*", &h_, ScanRecords::Skip);
        statistics_ += unpacked.statistics;
        if (unpacked.writeError) throw OpError(msg::unpackWriteFailed(unpacked.shortage, s_.work1().string()));
        if (unpacked.readError) throw OpError(msg::readFailed(name));
        h_.yield();
        stopIfCancelled(h_);
        RuleReport source;
        const bool present = holdsPacket(s_.work1(), base);
        if (present) {
            source = checkUnpackedPacket(unpacked, s_.work1(), base);
        } else {
            // A packet of another BBS lacks them all; one of this BBS may lack one
            // because the unpack could not carry it, and that is worth saying.
            checkArchiveMembers(unpacked, source);
        }
        if (present && source.sound()) {
            // A member that a later one of its name replaced is said, as validation
            // says it; the source's other warnings are the merge's to mend, and it does.
            RuleReport members;
            checkArchiveMembers(unpacked, members);
            for (const RuleBreach& b : members.warnings) h_.warn(b.line());
        }
        if (!present || !source.sound()) {
            // Nothing of it is merged, so it is never deleted either.
            h_.setBusyPointer(false);
            explain(source);
            h_.inform(msg::kSourceInvalid);
            ++skippedInvalid_;
            skip(i);
            return true;
        }
        if (unfinished_ || stale_ || !holdsAnyFile(s_.work2())) {
            h_.setBusyPointer(false);
            h_.inform(msg::kReselectDestination);
            return false;  // this entry stays selected
        }
        if (!holdsPacket(s_.work2(), base)) {
            h_.setBusyPointer(false);
            return stop(i, msg::kDestinationInvalid);
        }
        // A work copy that breaks the rules was changed since its validation.
        if (const RuleReport destination = checkPacketFiles(s_.work2(), base); !destination.sound()) {
            h_.setBusyPointer(false);
            explain(destination);
            h_.inform(msg::kReselectDestination);
            return false;  // this entry stays selected
        }
        if (!mergeItNow(i, name, base)) {
            skip(i);
            return true;
        }
        if (!makeDirectory(s_.work3())) throw OpError(msg::writeFailed(s_.work3().string()));
        // Only the last source's merge writes the .FTI that goes into the archive.
        const bool last = !s_.workRoot.empty() && noneSelectedAfter(i);
        total_ = mergePacketFiles(s_, h_, base, buf_, last ? &deflates_ : nullptr);
        stopIfCancelled(h_);
        // A source without an identity (it vanished after its unpack) is merged but
        // never deleted.
        if (identity) merged_.push_back({identityPath(sourcePath(name)), *identity});
        return true;
    }

    // Whether the sound source in work1 is merged: not when it holds the messages of
    // a source merged earlier in this run, nor when the destination's ledger lists it
    // and the user does not want it merged again. Either way it stays where it is.
    bool mergeItNow(int i, const std::string& name, const std::string& base) {
        const SourceIdentity identity = sourceIdentity(s_.work1(), base, &h_);
        if (const auto earlier = findInLedger(thisRun_, identity)) {
            h_.setBusyPointer(false);
            h_.inform(msg::alreadyMergedKept(name, earlier->mergedAt));
            alreadyMerged_.push_back({i, name, earlier->mergedAt, false});
            return false;
        }
        if (const auto before = findInLedger(ledger_, identity)) {
            h_.setBusyPointer(false);
            if (!h_.confirm(Question::MergeAgain, msg::mergeAgainQuestion(name, before->mergedAt))) {
                alreadyMerged_.push_back({i, name, before->mergedAt, true});
                return false;
            }
            h_.setBusyPointer(true);
        }
        thisRun_.push_back({identity, startedAt_});
        return true;
    }

    // The ledger that the new archive carries: the sources it listed, then those of
    // this run. Null without a key: the old archive's, if any, is carried as it was.
    std::optional<std::vector<std::uint8_t>> newLedger() const {
        if (!s_.streamKey) return std::nullopt;
        std::vector<LedgerSource> sources = ledger_;
        sources.insert(sources.end(), thisRun_.begin(), thisRun_.end());
        std::vector<std::uint8_t> bytes = ledgerBytes(sources, *s_.streamKey);
        // Bytes that could not be made: the old ledger goes on, without this run's.
        if (bytes.empty()) return std::nullopt;
        return bytes;
    }

    bool noneSelectedAfter(int i) const {
        for (int j = i + 1; j < files_.count(); ++j) {
            if (files_.selected(j)) return false;
        }
        return true;
    }

    void dropDeflated() {
        deflates_.copies.clear();
        if (s_.workRoot.empty()) return;
        // Best effort: our own scratch files.
        (void)removeFile(deflates_.indexPath);
        (void)removeFile(deflates_.textsPath);
    }

    void explain(const RuleReport& report) {
        for (const RuleBreach& b : report.refusals) h_.explain(b.line());
    }

    bool stop(int i, const Text& message) {
        h_.inform(message);
        files_.setSelected(i, false);
        return false;
    }

    void skip(int i) {
        --toMerge_;
        --packetNumber_;
        files_.setSelected(i, false);
    }

    void finish() {
        h_.setStatus(msg::kWritingDestination);
        if (toMerge_ > 0) rebuildAndOffer();
        clearWorkAreas(s_);
    }

    void rebuildAndOffer() {
        h_.setStatus2(sameText(""));
        const fs::path archive = s_.destArchive();
        // Agreed beforehand: the record of the sources to delete is in place before
        // the new archive is, so a crash in between can't lead to a second merge.
        // The archive it replaces is kept for an undo, through the same rename.
        DestinationChange& change = *change_;
        change.keepUndo(ChangeKind::Merge, s_.keepUndo);
        if (deletion_ == SourceDeletion::Agreed) change.deleteAfterwards(merged_);
        // The last moment a cancel leaves the packet as it was.
        bool cancelled = false;
        const BeforeReplace beforeReplace = [&](const ArchiveIdentity& newArchive) {
            if (h_.cancelRequested()) {
                cancelled = true;
                return false;
            }
            return change.readyToReplace(newArchive);
        };
        // A work2 that goes with the run has its files dropped; one that stays gives
        // back its new texts while the archive is written, and has its .DAT left
        // packed afterwards, as validation leaves one.
        const bool kept = !s_.workCopyDisposable;
        const std::optional<std::vector<std::uint8_t>> ledger = newLedger();
        for (const rebuild::DeflatedCopy& copy : deflates_.copies) {
            statistics_.segmentBytesCopied += copy.copiedFromOld;
            statistics_.archiveOpens += copy.archiveOpens;
        }
        const RepackResult rebuilt = repackPacket({.lock = change.lock(),
                                                   .archivePath = archive,
                                                   .dir = s_.work2(),
                                                   .host = &h_,
                                                   .beforeReplace = beforeReplace,
                                                   .key = s_.streamKey,
                                                   .deflated = deflates_.copies,
                                                   .workFiles = kept ? WorkFiles::DatLeftPacked : WorkFiles::Dropped,
                                                   .ledger = ledger,
                                                   .streams = deflates_.streams});
        statistics_ += rebuilt.statistics;
        change.settle(rebuilt.replaced);
        dropDeflated();
        h_.yield();
        // The merged packet is then only in work2, and the marker keeps it from being
        // trusted; the sources stay. Without its texts work2 is not even that: the
        // packet is chosen again, from the archive and the sources, which are as they were.
        if (!rebuilt.ok) {
            change.abort();
            const auto failure = [&](const Text& message) {
                return OpError(kept && rebuilt.workCopyGivenUp ? msg::selectAgainAfter(message) : message);
            };
            if (cancelled && !rebuilt.replaced) throw Cancelled();
            if (rebuilt.busy) throw failure(msg::destinationBusy(s_.destName.value));
            if (rebuilt.swapped) throw failure(msg::archiveSwapped(s_.destName.value));
            if (change.recordSwapped()) {
                throw failure(msg::recordSwapped(s_.destName.value, pendingDeletionFile(archive).filename().string()));
            }
            if (!rebuilt.damagedMember.empty()) {
                throw failure(msg::memberDamaged(s_.destName.value, rebuilt.damagedMember));
            }
            throw failure(rebuilt.replaced ? msg::rebuildNotSynced(s_.destName.value)
                                           : msg::rebuildFailed(s_.destName.value));
        }
        rebuilt_ = true;
        // A work2 that goes with the run keeps its marker: it may lack files now.
        if (rebuilt.workCopyGivenUp) h_.inform(msg::changeMadeSelectAgain());
        // work2 is the packet of the new archive; without that on record the marker
        // stays, and the next operation asks for the destination again.
        (void)change.commit({.installed = rebuilt.installed,
                             .workCopy = !rebuilt.workCopyGivenUp && kept ? s_.work2() : fs::path(),
                             .streams = rebuilt.streams,
                             .host = &h_});

        h_.setBusyPointer(false);
        if (deletion_ == SourceDeletion::Ask) {
            const bool deleteSources = h_.confirm(Question::DeleteMergedSources, msg::mergeDone(total_));
            h_.setStatus(msg::kReady);
            if (!deleteSources) return;
            // Every skipped entry was deselected, so these are exactly the merged sources.
            change.deleteAfterwards(merged_);
        } else {
            h_.setStatus(msg::kReady);
        }
        // Recorded first, as above, where not already: the window may be closed or
        // killed meanwhile.
        const SourceDeletionResult deleted = change.deleteSources(rebuilt.installed.value());
        if (!deleted.recorded) {
            h_.inform(msg::sourcesKeptAfterMerge(pendingDeletionFile(archive).filename().string()));
            return;
        }
        const DeletionOutcome& outcome = deleted.outcome;
        for (const std::string& name : outcome.notDeleted) h_.inform(msg::deleteFailed(name));
        for (const std::string& name : outcome.stayed) h_.inform(msg::sourceStaysUndoKept(name));
        if (outcome.undoDropped && !change.undoLost()) h_.inform(msg::undoNotKept(s_.destName.value));
        files_.reread();
    }

    Session& s_;
    Host& h_;
    PacketList& files_;
    TransferBuffer& buf_;
    SourceDeletion deletion_;
    DestinationChange* change_;              // the run's, held by the caller or own_
    std::optional<DestinationChange> own_;  // begun here when the caller holds none
    int toMerge_ = 0;
    int packetNumber_ = 0;
    int skippedInvalid_ = 0;
    base::RebuildStatistics statistics_;
    std::int64_t total_ = 0;
    bool unfinished_ = false;
    bool stale_ = false;
    bool rebuilt_ = false;
    std::optional<FileIdentity> destination_;
    std::vector<MergedSource> merged_;
    MergeDeflates deflates_;
    std::vector<LedgerSource> ledger_;      // what the destination's trusted ledger lists
    std::vector<LedgerSource> thisRun_;     // the sources this run merges, in order
    std::int64_t startedAt_ = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<AlreadyMerged> alreadyMerged_;
    bool stopped_ = false;
};

}  // namespace

MergeOutcome mergePackets(Session& s, Host& h, PacketList& files, SourceDeletion deletion, DestinationChange* held) {
    MergeOutcome outcome;
    {
        BusyMode busy(h);
        clearWorkAreas(s);
        TransferBuffer buf;
        MergeRun run(s, h, files, buf, deletion, held);
        try {
            run.run();
        } catch (const OpError& e) {
            run.noteStopped();
            for (const std::string& detail : e.details()) h.explain(detail);
            h.inform(e.message());
            if (dynamic_cast<const Cancelled*>(&e)) h.setStatus(msg::kCancelled);
        }
        outcome.completed = run.rebuilt();
        outcome.total = run.rebuilt() ? run.total() : 0;
        outcome.stopped = run.stopped();
        outcome.alreadyMerged = run.alreadyMerged();
        outcome.skippedInvalid = run.skippedInvalid();
        outcome.statistics = run.statistics();
        clearWorkAreas(s);
        h.setBusyPointer(false);
    }
    h.setStatus2(sameText(""));
    if (WindowRefresh* window = h.window()) window->updateSelectionCount();
    return outcome;
}

}  // namespace pakmeld::ops
