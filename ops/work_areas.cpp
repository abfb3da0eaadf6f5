#include "ops/work_areas.h"

#include "base/file_ops.h"

namespace pakmeld::ops {

using base::deleteFiles;
using base::HiddenFiles;
using base::removeDirectory;

void clearWorkAreas(const Session& session) {
    // Every step runs even when the one before failed, and every failure is
    // passed over: a work area that can't be cleared shows through the next check.
    // Hidden files go too: a temporary left by a broken unpack must not keep the
    // directory alive.
    (void)deleteFiles(session.work1(), "*.*", HiddenFiles::Include);
    (void)deleteFiles(session.work3(), "*.*", HiddenFiles::Include);
    (void)removeDirectory(session.work1());
    (void)removeDirectory(session.work3());
}

}  // namespace pakmeld::ops
