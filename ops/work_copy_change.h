// The one way work2 changes: a transaction that marks work2 unfinished, moves
// old files aside and new ones in, and either commits or puts everything back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/worker_threads.h"
#include "ops/work_copy.h"

namespace pakmeld::ops {

// Changes work2 so that it ends either wholly changed (commit) or as it was
// (rollBack, or the destructor of a change that was not committed). The steps
// are taken in the order they are called; each returns false when it fails, and
// the caller says what failed and rolls back (the destructor does it at the latest).
//
// The work copy's record (ops/work_copy.h) is marked unfinished by begin() unless
// an earlier change of the same run marked it; a roll-back that puts everything
// back writes the record as it was when this change marked it; otherwise the mark
// stays, so that no later run trusts work2.
// Commit leaves it to the caller: work2 is trusted again only once the archive
// matches it.
class WorkCopyChange {
public:
    // `previous`: an empty directory outside work2, made by the caller, where the
    // old files wait; the change removes it when it ends.
    WorkCopyChange(std::filesystem::path work2, std::filesystem::path previous);
    ~WorkCopyChange();
    WorkCopyChange(const WorkCopyChange&) = delete;
    WorkCopyChange& operator=(const WorkCopyChange&) = delete;

    // Marks the record unfinished, flushed to disk, before work2 is first changed.
    // False when it could not: nothing was changed, and the record is as it was
    // (or, should even its rewrite fail, gone, which reads as unfinished).
    [[nodiscard]] bool begin();

    // The file `dat` of work2 grows at its end from here on: a roll-back cuts it
    // back to `formerLength`.
    void appendingTo(const std::filesystem::path& dat, std::uintmax_t formerLength);

    // Moves work2's file `name` into `previous`.
    [[nodiscard]] bool moveAside(const std::string& name);

    // Moves the file `from` into work2 under `name`; a roll-back moves it back.
    // Nothing of that name may be in work2 (move it aside first).
    [[nodiscard]] bool moveIn(const std::filesystem::path& from, const std::string& name);

    // The new files stay and the old ones are dropped, which can take long enough
    // for a large .DAT to call `yield` (may be empty) meanwhile.
    void commit(const base::Yield& yield = {});

    // Undoes the steps in reverse order: what moved in goes back where it came
    // from, the old files come back, the .DAT is cut back. True when work2 is as
    // it was before begin(); the record is then as it was too, if this change marked it.
    [[nodiscard]] bool rollBack();

private:
    struct Move {
        std::filesystem::path from, to;
    };

    [[nodiscard]] bool move(const std::filesystem::path& from, const std::filesystem::path& to);

    std::filesystem::path work2_;
    std::filesystem::path previous_;
    std::vector<Move> moves_;  // in the order they were made
    std::optional<std::filesystem::path> dat_;
    std::uintmax_t datLength_ = 0;
    WorkCopyRecord before_;  // as it was when this change marked it
    bool placedMarker_ = false;
    bool ended_ = false;
};

}  // namespace pakmeld::ops
