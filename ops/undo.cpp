/*
 * Takes an archive's last change back from its undo set, once the user agrees. The destination is
 * held first; only then is the set's state read, its content checked, the question asked and the
 * set restored, so a refusal or a "no" leaves before restoreUndoSet is called. Every outcome
 * returned, except Declined, is first told to the user through the host.
 */
#include "ops/undo.h"

#include <sys/stat.h>

#include <optional>

#include "ops/destination_change.h"
#include "ops/messages.h"
#include "ops/op_error.h"
#include "ops/undo_set.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;

namespace {

// lstat does not follow links, so a dangling symbolic link counts as there; a call that fails for
// whatever reason counts as not there.
bool isThere(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

UndoOutcome refuse(Host& h, const Text& why) {
    h.inform(why);
    return UndoOutcome::Refused;
}

UndoOutcome undoUnderLock(const fs::path& archive, const std::string& shownName, Host& h,
                          const std::optional<StreamKey>& key, DestinationChange* held) {
    // A change or an undo cut short is finished first, as the change begins: the
    // set is then the one of the archive as it is.
    std::optional<DestinationChange> own;
    // `own` is declared outside this block so that it lasts through the question and the
    // restoring; with `held` given, no second one is made.
    if (held == nullptr) {
        own.emplace(DestinationChangeRequest{
            .archive = archive, .shownName = shownName, .host = &h, .wait = {}, .key = key});
    }
    (held != nullptr ? *held : *own).requireHeld();
    const UndoState state = undoStateOf(archive, key);
    if (state.kind == UndoState::Kind::None) return refuse(h, msg::nothingToUndo(shownName));
    if (state.kind == UndoState::Kind::Outdated) return refuse(h, msg::undoOutdated(shownName));
    if (state.kind == UndoState::Kind::Untrusted) return refuse(h, msg::undoSetNotTrusted(shownName, *state.untrusted));
    // Missing gets this far too and only changes the question, so it must come with a set, as
    // `*state.set` is not tested.
    const UndoSet& set = *state.set;
    // One original name in use refuses the whole undo: of two sources with one there, neither is
    // put back.
    for (const KeptSource& source : set.sources) {
        if (isThere(source.original)) return refuse(h, msg::undoSourceExists(shownName, source.original.filename().string()));
    }
    if (!keptArchiveIsWhole(set)) return refuse(h, msg::undoSetDamaged(shownName));
    std::vector<std::string> names;
    for (const KeptSource& source : set.sources) names.push_back(source.original.filename().string());
    const bool missing = state.kind == UndoState::Kind::Missing;
    const Text question = missing ? msg::undoMissingQuestion(shownName, set.kind, set.when, set.sources.size(), names)
                                  : msg::undoQuestion(shownName, set.kind, set.when, set.sources.size(), names);
    if (!h.confirm(Question::Undo, question)) {
        return UndoOutcome::Declined;
    }
    if (!restoreUndoSet(archive, set)) {
        h.inform(msg::undoFailed(shownName));
        return UndoOutcome::Failed;
    }
    h.inform(msg::undoDone(shownName, set.sources.size()));
    return UndoOutcome::Undone;
}

}  // namespace

UndoOutcome undoLastChange(const fs::path& archive, const std::string& shownName, Host& h,
                           const std::optional<StreamKey>& key, DestinationChange* held) {
    // Only an OpError becomes Failed; other exceptions pass to the caller.
    try {
        return undoUnderLock(archive, shownName, h, key, held);
    } catch (const OpError& e) {
        h.inform(e.message());
        return UndoOutcome::Failed;
    }
}

}  // namespace pakmeld::ops
