#include "ops/validate.h"

#include <filesystem>
#include <optional>

#include "base/file_ops.h"
#include "ops/archive.h"
#include "ops/archive_identity.h"
#include "ops/destination_change.h"
#include "ops/destination_lock.h"
#include "ops/messages.h"
#include "ops/op_error.h"
#include "ops/packet_rules.h"
#include "ops/undo_set.h"
#include "ops/work_copy.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::deleteFiles;
using base::findMember;
using base::HiddenFiles;
using base::listFiles;
using base::makeDirectory;
using base::moveFileNoReplace;
using base::renameFile;

namespace {

// Every member kind is counted, also after one was found missing.
bool holdsBlueWavePacket(const fs::path& work2) {
    bool valid = true;
    for (const char* pattern : {"*.inf", "*.mix", "*.fti", "*.dat"}) {
        const auto found = listFiles(work2, pattern);
        if (!found || found->empty()) valid = false;
    }
    return valid;
}

// The chosen name up to and including its first dot; empty without one.
std::string namePrefix(const std::string& name) {
    const auto dot = name.find('.');
    return dot == std::string::npos ? std::string() : name.substr(0, dot + 1);
}

struct Outcome {
    std::string dest;
    bool statusSet = false;  // the path set the status line itself
};

class Validation {
public:
    Validation(Session& s, Host& h, const std::string& chosen, ValidationLock lock, ScanRecords records)
        : s_(s),
          h_(h),
          chosen_(chosen),
          prefix_(namePrefix(chosen)),
          newName_(prefix_ + "999"),
          lockPolicy_(lock),
          records_(records) {}

    Outcome run() {
        // What a run cut short left is settled as the change begins.
        std::optional<DestinationChange> change;
        if (lockPolicy_ == ValidationLock::Take && !chosen_.empty()) {
            change.emplace(DestinationChangeRequest{
                .archive = dir() / chosen_, .shownName = chosen_, .host = &h_, .wait = {}, .key = s_.streamKey});
            if (change->lock().state() == DestinationLock::State::Busy) {
                h_.inform(msg::destinationBusy(chosen_));
                return {"*"};
            }
            // A lock file that can't be made (a directory we may not write, such as
            // read-only media) keeps the packet from being chosen no longer than it
            // did: nothing here can be changed then, and merge and purge refuse.
        }
        // Taken before the unpack: should the archive change meanwhile, work2 then
        // names the state before and the next merge or purge asks for a reselection.
        origin_ = chosen_.empty() ? std::nullopt : identifyArchive(dir() / chosen_);
        Outcome outcome = choose();
        if (outcome.dest != "*" && !bindWorkCopy(outcome.dest)) {
            const std::string record = (s_.work2() / kWorkCopyRecord).string();
            h_.inform(outcome.dest == chosen_ ? msg::writeFailed(record) : msg::writeFailedAfterRename(record, outcome.dest));
            return {"*", outcome.statusSet};
        }
        return outcome;
    }

    const base::RebuildStatistics& statistics() const { return statistics_; }

private:
    // Records in work2 the archive it now holds, under its final name. A rename
    // keeps the file, so the identity taken before the unpack must still fit.
    bool bindWorkCopy(const std::string& dest) {
        const auto now = identifyArchive(dir() / dest);
        if (!origin_ || !now || now->file != origin_->file || now->directoryCrc != origin_->directoryCrc) return false;
        return writeWorkCopy(s_.work2(), {.origin = now, .unfinished = false, .streams = streams_});
    }

    Outcome choose() {
        const fs::path work2 = s_.work2();
        // Failures here show through the member check: a directory that exists, an
        // archive that is none. The record of the work copy before goes with the
        // rest (work2 then reads as unfinished until it is bound below), and a
        // packet can't bring one in.
        (void)makeDirectory(work2);
        // But a work2 that keeps files of the packet before, or lacks some of the
        // chosen one's because the system failed to read or write them, would pass
        // for the chosen packet and carry that into the next rebuilt archive.
        if (!deleteFiles(work2, "*.*", HiddenFiles::Include)) {
            h_.inform(msg::deleteFailed(work2.string()));
            return {"*"};
        }
        UnpackOptions options;
        if (s_.streamKey) options.leaveTrustedDatPacked = options.inflateSegmentsWith = &*s_.streamKey;
        // A BBS's stream too, found whole in one pass and never written out, for every
        // host: a merge continues it, and a purge or a later merge of the window reads
        // it through the member. Only where no merge follows (the command-line purge,
        // which rewrites every text) is it unpacked.
        options.leaveScannedDatPacked = records_ != ScanRecords::Skip;
        const UnpackResult unpacked = unpackPacket(dir() / chosen_, work2, "*.*", &h_, records_, options);
        statistics_ = unpacked.statistics;
        if (unpacked.writeError || unpacked.readError) {
            h_.inform(unpacked.writeError ? msg::unpackWriteFailed(unpacked.shortage, work2.string()) : msg::readFailed(chosen_));
            return {"*"};
        }
        if (!carriesEveryMember(unpacked)) return {"*"};
        streams_ = unpacked.streams;
        if (!holdsBlueWavePacket(work2)) {
            h_.inform(msg::kNotABlueWavePacket);
            return {"*"};
        }
        if (!holdsConsistentPacket()) return {"*"};
        if (chosen_ == newName_) return {chosen_};
        if (!h_.confirm(Question::RenameToDestination, msg::renameQuestion(prefix_))) return {chosen_};
        // The archive of the new name may be another run's destination.
        if (lockPolicy_ != ValidationLock::None) {
            targetLock_ = DestinationLock::take(dir() / newName_);
            if (targetLock_.state() == DestinationLock::State::Busy) {
                h_.inform(msg::destinationBusy(newName_));
                return {chosen_};
            }
        }
        if (renameTo999()) return {newName_};
        return nameClash();
    }

    fs::path dir() const { return fs::path(s_.workPath.value); }

    // The rule book over the members: each that would not go back into the rebuilt
    // archive is named, and so is each that a later one of its name replaced.
    bool carriesEveryMember(const UnpackResult& unpacked) {
        RuleReport members;
        checkArchiveMembers(unpacked, members);
        for (const RuleBreach& b : members.warnings) h_.warn(b.line());
        if (members.sound()) return true;
        for (const RuleBreach& b : members.refusals) h_.explain(b.line());
        h_.inform(msg::membersNotCarried(unpacked.dropped));
        return false;
    }

    // The rule book over the packet's files; a breach is refused as no packet.
    bool holdsConsistentPacket() {
        // Members of another base name than the archive's are the merge's and the
        // purge's to refuse, as they always were.
        const std::string base = baseNameOfArchive(dir() / chosen_);
        for (const char* extension : {".inf", ".mix", ".fti", ".dat"}) {
            if (!findMember(s_.work2(), base + extension)) return true;
        }
        const RuleReport report = checkPacketFiles(s_.work2(), base);
        if (report.sound()) return true;
        for (const RuleBreach& b : report.refusals) h_.explain(b.line());
        h_.inform(msg::kNotABlueWavePacket);
        return false;
    }

    // Fails, as a rename on the original platform did, when a file of the new name
    // exists without regard to case. A failed look that found none must not let
    // the rename replace it: the overwrite is for the question's Yes alone.
    bool renameTo999() {
        const auto existing = findMember(dir(), newName_);
        if (existing || !listFiles(dir(), "*", HiddenFiles::Include)) return false;
        return moveFileNoReplace(dir() / chosen_, dir() / newName_);
    }

    Outcome nameClash() {
        // The archive that clashes keeps its own spelling, so DestName names a file
        // that exists.
        const std::string target = findMember(dir(), newName_).value_or(newName_);
        const fs::path from = dir() / chosen_;
        const fs::path to = dir() / target;
        const bool same = from.string() == to.string();
        // An archive under that name, not a link: a link's target is not replaced
        // by the rename, and stays as it is.
        std::error_code ec;
        const bool occupied = !same && fs::is_regular_file(fs::symlink_status(to, ec));
        if (occupied) {
            // Another spelling is another lock file; the same one is shared. What a
            // run cut short left on it is settled as the change begins, so that the
            // question speaks of the undo set it really has.
            clash_.emplace(DestinationChangeRequest{
                .archive = to, .shownName = target, .host = &h_, .wait = {}, .key = s_.streamKey});
            if (clash_->lock().state() == DestinationLock::State::Busy) {
                h_.inform(msg::destinationBusy(target));
                return {chosen_, true};
            }
            // The packet replaced would be kept in its undo set alone, and without a
            // key none is made: a Yes would lose it for good. Not asked, so that no
            // Yes is refused after the fact; with the undo off, the question says
            // that nothing comes back.
            if (s_.keepUndo && !s_.streamKey) {
                h_.inform(msg::overwriteWithoutKey(target));
                return {chosen_, true};
            }
        }
        const msg::OverwriteUndo promise = !s_.keepUndo || !occupied ? msg::OverwriteUndo::NotKept
                                           : undoStateOf(to, s_.streamKey).kind == UndoState::Kind::Available
                                               ? msg::OverwriteUndo::KeptInPlaceOfEarlier
                                               : msg::OverwriteUndo::Kept;
        if (!h_.confirm(Question::OverwriteDestination, msg::overwriteQuestion(prefix_, promise))) return {chosen_, true};
        if (!same && !replaceByRename(from, to, occupied)) return {chosen_, true};
        h_.setStatus(msg::kReady);
        return {target, true};
    }

    // Replacing by a rename is the copy and the delete in one step: either both
    // happen or neither does. The archive replaced goes into its undo set first,
    // with the chosen packet as the source an undo puts back under its name, as
    // the question promised; without that set nothing is replaced.
    bool replaceByRename(const fs::path& from, const fs::path& to, bool occupied) {
        const std::string target = to.filename().string();
        // Nothing to keep where no archive is replaced; nor are the sets beside
        // a link's target that one's to give up.
        DestinationChange* const change = occupied ? &*clash_ : nullptr;
        if (change != nullptr) change->keepUndo(ChangeKind::Overwrite, s_.keepUndo);
        if (change != nullptr && s_.keepUndo) {
            if (auto produced = identifyArchive(from)) {
                produced->path = identityPath(to);  // the same file, under the name it takes
                (void)change->readyToReplace(*produced, {from});  // records no deletion: can't refuse
            }
            if (!change->undoPrepared()) {
                h_.inform(msg::overwriteNotKept(target));
                return false;
            }
        }
        const bool renamed = renameFile(from, to);
        if (change != nullptr) change->settle(renamed);
        if (change != nullptr && change->undoSetAside()) h_.inform(*change->undoSetAside());
        if (!renamed) h_.inform(msg::overwriteFailed(target));
        return renamed;
    }

    Session& s_;
    Host& h_;
    const std::string& chosen_;
    std::string prefix_;
    std::string newName_;
    ValidationLock lockPolicy_;
    ScanRecords records_;
    WorkStreams streams_;  // of the files unpacked, kept with the record
    std::optional<ArchiveIdentity> origin_;
    base::RebuildStatistics statistics_;  // of the unpack
    DestinationLock targetLock_;  // the new name's, once a rename is asked for
    // The change of the archive that a Yes to the overwrite would replace.
    std::optional<DestinationChange> clash_;
};

}  // namespace

ValidationResult validateDestinationPacket(Session& s, Host& h, const std::string& chosenName, ValidationLock lock,
                                           ScanRecords records) {
    WindowRefresh* const window = h.window();
    ValidationResult result;
    h.setStatus(msg::kValidating);
    {
        BusyMode busy(h);
        h.setBusyPointer(true);
        Outcome outcome{"*"};
        Validation validation(s, h, chosenName, lock, records);
        try {
            outcome = validation.run();
        } catch (const OpError& e) {
            h.inform(e.message());  // the packet could not be read through
        }
        result.statistics = validation.statistics();
        s.destName.set(outcome.dest, Session::kDestNameWidth);
        if (window) window->showDestination(outcome.dest);
        if (!outcome.statusSet) h.setStatus(msg::kReady);
        if (window) window->refreshPacketList();
    }
    h.yield();
    if (window) window->updateSelectionCount();
    return result;
}

}  // namespace pakmeld::ops
