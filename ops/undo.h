// Undo of the last change: puts back the archive and the sources that the last
// merge or purge of a destination replaced or deleted (undo_set.h).
#pragma once

#include <filesystem>
#include <string>

#include "ops/destination_change.h"
#include "ops/host.h"

namespace pakmeld::ops {

enum class UndoOutcome {
    Undone,
    Declined,  // No to the question
    Refused,   // nothing to undo, the archive changed since, a source is back, a damaged set
    Failed,    // busy, or a step failed: nothing was changed
};

// Under the lock of `archive` (named `shownName` to the user): refuses with a
// message when there is nothing it could restore faithfully, else asks the
// question that says what comes back and, on Yes, restores it. Only a set signed
// with `key` is restored.
// `held`: the run's change of `archive`, begun by a caller that holds it for the
// whole run (destination_change.h); null: the undo begins its own.
UndoOutcome undoLastChange(const std::filesystem::path& archive, const std::string& shownName, Host& h,
                           const std::optional<StreamKey>& key, DestinationChange* held = nullptr);

}  // namespace pakmeld::ops
