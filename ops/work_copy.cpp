#include "ops/work_copy.h"

#include "ops/work_areas.h"
#include "ops/work_copy_origin.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;

bool WorkCopyRecord::belongsTo(const fs::path& archive) const {
    if (!origin || origin->path != identityPath(archive)) return false;
    const auto now = identifyArchive(archive);
    return now && *now == *origin;
}

WorkCopyRecord readWorkCopy(const fs::path& work2) {
    return {.origin = workCopyOrigin(work2), .unfinished = hasMarker(work2)};
}

WorkCopyWritten writeWorkCopy(const fs::path& work2, const ArchiveIdentity& installed) {
    WorkCopyWritten written;
    written.bound = recordWorkCopyOrigin(work2, installed);
    if (written.bound) written.markerRemoved = removeMarker(work2);
    return written;
}

}  // namespace pakmeld::ops
