// The work copy's record as an operation sees it: which archive work2 is the
// packet of, and whether a change of it broke off. Read once when an operation
// starts, and written once after the new archive is in place, so that no step in
// between asks the files again and finds them otherwise.
#pragma once

#include <filesystem>
#include <optional>

#include "ops/archive_identity.h"

namespace pakmeld::ops {

struct WorkCopyRecord {
    std::optional<ArchiveIdentity> origin;  // none: not on record, or not whole (work_copy_origin.h)
    bool unfinished = false;                // a change broke off and left the marker (work_areas.h)

    // True when the record names `archive` (by its path) and the file there is
    // still the one recorded: same file, size, date and central directory.
    bool belongsTo(const std::filesystem::path& archive) const;
    // Whether merge and purge may take work2 as `archive`'s packet.
    bool trustedFor(const std::filesystem::path& archive) const { return !unfinished && belongsTo(archive); }
};

WorkCopyRecord readWorkCopy(const std::filesystem::path& work2);

// How the record's write after a change ended.
struct WorkCopyWritten {
    bool bound = false;          // work2 is on record as the packet of the archive installed
    bool markerRemoved = false;  // and trusted again (only tried once bound)
};

// The record after the change that put `installed` in place: the origin first,
// then, only once it is on record, the marker goes. A crash between the two
// leaves the marker, and the next run asks for the destination again.
WorkCopyWritten writeWorkCopy(const std::filesystem::path& work2, const ArchiveIdentity& installed);

}  // namespace pakmeld::ops
