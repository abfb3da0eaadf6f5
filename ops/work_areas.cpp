#include "ops/work_areas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_ops.h"
#include "base/io_fault.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::deleteFiles;
using base::HiddenFiles;
using base::removeDirectory;
using base::removeFile;
using base::syncDirectory;
using base::syncFile;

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

bool placeMarker(const fs::path& work2) {
    if (base::injectedFault(base::IoOp::Write)) return false;
    const fs::path marker = work2 / kUnfinishedMarker;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool closed = ::close(fd) == 0;
    return closed && syncFile(marker) && syncDirectory(work2);
}

bool hasMarker(const fs::path& work2) {
    struct stat st {};
    // Whatever sits under the marker's name counts: only validation may clear it.
    return ::lstat((work2 / kUnfinishedMarker).c_str(), &st) == 0;
}

bool removeMarker(const fs::path& work2) {
    // Not flushed: should a crash undo the removal, the next run only asks for the
    // destination again, which is safe.
    const fs::path marker = work2 / kUnfinishedMarker;
    if (removeFile(marker)) return true;
    struct stat st {};
    return ::lstat(marker.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace pakmeld::ops
