// The work copy's record as an operation sees it: which archive work2 is the
// packet of, and whether a change of it broke off. One file in work2, read once
// when an operation starts and written once after the new archive is in place,
// so that no step in between asks the files again and finds them otherwise.
#pragma once

#include <filesystem>
#include <optional>

#include "ops/archive_identity.h"

namespace pakmeld::ops {

// Hidden, so it never goes into an archive; validation empties work2 of it with
// the rest, and a packet can't bring one in.
inline constexpr const char* kWorkCopyRecord = ".pakmeld-work-copy";

struct WorkCopyRecord {
    std::optional<ArchiveIdentity> origin;  // none: work2 is the packet of no archive on record
    // A change broke off. A record that is missing, not whole or not ours reads
    // as unfinished too: its write may have failed after work2 was changed.
    bool unfinished = true;

    // True when the record names `archive` (by its path) and the file there is
    // still the one recorded: same file, size, date and central directory.
    bool belongsTo(const std::filesystem::path& archive) const;
    // Whether merge and purge may take work2 as `archive`'s packet.
    bool trustedFor(const std::filesystem::path& archive) const { return !unfinished && belongsTo(archive); }
};

WorkCopyRecord readWorkCopy(const std::filesystem::path& work2);

// Replaces the record, durably and whole (ops/record_file.h). False when it
// could not: the old record is left, or none, which reads as unfinished.
[[nodiscard]] bool writeWorkCopy(const std::filesystem::path& work2, const WorkCopyRecord& record);

// Marks work2 unfinished before it is first changed, its origin kept, flushed to
// disk. True when it is marked, also when it was already (or has no record).
[[nodiscard]] bool markWorkCopyUnfinished(const std::filesystem::path& work2);

}  // namespace pakmeld::ops
