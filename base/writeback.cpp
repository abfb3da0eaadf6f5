#include "base/writeback.h"

#include <fcntl.h>

namespace pakmeld::base {

void startWriteback(int fd, std::uint64_t offset, std::uint64_t length) {
    // Failing (a file system that can't, say) loses nothing: fsync still writes the bytes.
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

}  // namespace pakmeld::base
