/*
 * Closes an owned descriptor exactly once and writes whole buffers through short writes.
 */
#include "base/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace pakmeld::base {

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) (void)::close(fd_);
}

// The field is -1 before the result is known, so the destructor never closes the number again.
bool UniqueFd::close() { return ::close(std::exchange(fd_, -1)) == 0; }

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace pakmeld::base
