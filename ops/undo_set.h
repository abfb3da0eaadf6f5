// The undo set: the state a destination archive had before its last change (a
// merge, a purge, or its replacement by a packet chosen at validation), kept in a
// hidden directory beside it (the replaced archive, the sources the merge deleted
// or the packet that took its name), so that the change can be taken back.
//
// A set names the archive its change produced. It is only ever offered while the
// archive is still that one, so a set left by a change that never reached its
// rename, or one outdated by a later change, never restores anything. Everything
// here runs under the destination's lock (destination_lock.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ops/archive_identity.h"
#include "ops/report_values.h"
#include "ops/stream_key.h"
#include "ops/text.h"

namespace pakmeld::ops {

// The word by which a set's record, and the command line's info, name the kind.
const char* changeKindWord(ChangeKind kind);

struct KeptSource {
    std::filesystem::path original;  // where it lay, absolute
    FileIdentity identity;           // as it was merged
    std::filesystem::path kept;      // its file in the set
};

struct UndoSet {
    std::filesystem::path dir;
    ChangeKind kind = ChangeKind::Merge;
    std::int64_t when = 0;       // seconds since the epoch
    ArchiveIdentity produced;    // the archive the change put in place
    ArchiveIdentity previous;    // the archive it replaced, kept in the set
    std::vector<KeptSource> sources;
    bool undoing = false;        // an undo of it began and was cut short
};

// Hidden, beside the archive that `archive` really names: never listed as a packet.
std::filesystem::path undoSetDir(const std::filesystem::path& archive);

struct UndoState {
    enum class Kind {
        None,       // no set at all
        Available,  // a set of the archive as it now is
        Outdated,   // a set whose change is no longer the archive's last state
        Missing,    // the archive is gone (deleted since): the set can bring it back
        Untrusted,  // only a folder under the set's name that can't be trusted
    };
    Kind kind = Kind::None;
    std::optional<UndoSet> set;  // the set, for Available, Outdated and Missing
    std::optional<UntrustedSet> untrusted;  // for Untrusted
};

// Reads only: what an undo of `archive` would restore now. A set is trusted only
// when its records are signed with `key` (none without a key).
UndoState undoStateOf(const std::filesystem::path& archive, const std::optional<StreamKey>& key);

// Reads only: the folders that changes moved out of the way of the archive's undo
// sets (`.NAME.pakmeld-undo-foreign-…`, also of a set being made or replaced), by
// name, each with why it is not trusted now (`dir` is the folder set aside).
std::vector<UntrustedSet> setAsideUndoSets(const std::filesystem::path& archive, const std::optional<StreamKey>& key);

// The set of one change, made while the change runs: prepared just before the new
// archive replaces the old one, settled just after. Nothing it does can make the
// change fail: when the set can't be made the change goes on without it, and
// lost() says so.
class UndoKeeper {
public:
    // `wanted` false (the user turned undo off): no set is made, and the set of an
    // earlier change, outdated by this one, is removed. The set's records are
    // signed with `key`; without one no set is made.
    UndoKeeper(std::filesystem::path archive, ChangeKind kind, bool wanted, const std::optional<StreamKey>& key);

    // With the old archive still in place: keeps it (a second name of the same
    // file, or a copy where the file system has no such names) and records
    // `produced`, the archive about to replace it. Each of `movedSources` is a
    // file that the change itself takes from where it lies (the packet renamed
    // over the archive): it is kept the same way, as a source the undo puts back
    // there, and a set that can't keep it is not made.
    void prepare(const ArchiveIdentity& produced, const std::vector<std::filesystem::path>& movedSources = {});
    // prepare() made the set: settle(true) will make it the archive's.
    bool prepared() const { return prepared_; }

    // After the rebuild: makes the prepared set the archive's set when the new
    // archive replaced the old one, and drops it otherwise.
    void settle(bool replaced);

    // A set was wanted and this change has none. (Without a key none is made,
    // which the warning about the key says once for the run.)
    bool lost() const { return wanted_ && key_ && !kept_; }
    // Gives up the settled set, to free the room its records take: true when
    // there was one and it is gone.
    [[nodiscard]] bool discard();
    // settle() moved a folder that can't be trusted out of the set's way: what to
    // tell the user (its folder and why).
    const std::optional<Text>& setAside() const { return setAside_; }

private:
    std::filesystem::path archive_;
    ChangeKind kind_;
    bool wanted_;
    std::optional<StreamKey> key_;
    bool prepared_ = false;
    bool kept_ = false;
    std::optional<Text> setAside_;
};

// Moves a merged source into the set of `produced` in place of deleting it.
enum class SourceKeeping {
    NoSet,    // no set of that archive: delete it as usual
    Kept,     // it is in the set now, gone from where it lay
    Dropped,  // the set could not take it and is gone: delete it as usual
    Blocked,  // the set could neither take it nor be dropped: the source must stay,
              // or the set would give back an archive without its messages
    Stays,    // it could not be moved (a folder the user may not write to): it stays
              // where it lies, and the set still gives back the archive before
};
SourceKeeping keepMergedSource(const std::filesystem::path& archive, const ArchiveIdentity& produced,
                               const std::filesystem::path& source, const FileIdentity& identity,
                               const std::optional<StreamKey>& key);

// True when the archive that `set` keeps is still the one it replaced.
bool keptArchiveIsWhole(const UndoSet& set);

// Puts back what `set` (the archive's Available or Missing set) keeps: marks it as being
// undone, durably, then moves each source back where it lay, then the old archive
// over the current one, and removes the set. When a step fails, the sources
// already back return to the set and the mark goes, so that nothing has changed;
// should even that fail, the mark stays and the next run finishes the undo
// (settleUndoSets). True when everything is back.
[[nodiscard]] bool restoreUndoSet(const std::filesystem::path& archive, const UndoSet& set);

// What every run that holds the lock of `archive` does first: finishes an undo cut
// short, makes a set prepared by a change that reached its rename the archive's
// set, and removes sets that can no longer be used. A message when an undo was
// finished now.
std::optional<Text> settleUndoSets(const std::filesystem::path& archive, const std::optional<StreamKey>& key);

// Removes every set of `archive`, whatever state it is in; a folder under a set's
// name that can't be trusted with `key` is set aside instead. True when none is
// left that could be offered.
[[nodiscard]] bool removeUndoSets(const std::filesystem::path& archive, const std::optional<StreamKey>& key);

}  // namespace pakmeld::ops
