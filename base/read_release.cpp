#include "base/read_release.h"

#include <fcntl.h>

namespace pakmeld::base {

ReleaseBehindRead::ReleaseBehindRead(const std::filesystem::path& file)
    : fd_(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)) {}

void ReleaseBehindRead::upTo(std::uint64_t end) {
    if (fd_.get() < 0 || end <= released_) return;
    // A file system that can't do it keeps the bytes: nothing is lost but room.
    if (::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(released_),
                    static_cast<off_t>(end - released_)) != 0) {
        (void)fd_.close();  // nothing was written through it
        return;
    }
    released_ = end;
}

}  // namespace pakmeld::base
