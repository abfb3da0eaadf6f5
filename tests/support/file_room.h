// The room a file takes on the disk, and whether the file system gives back that
// of a punched range, for the tests of scratch copies released as they are read.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace pakmeld::testing {

inline std::uint64_t allocatedBytes(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Where it does not, the release is best effort by design and the tests pass over it.
inline bool punchesHoles(const std::filesystem::path& dir) {
    const auto probe = dir / ".punch-probe";
    constexpr int kSize = 1 << 20;
    std::ofstream(probe, std::ios::binary) << std::string(kSize, 'x');
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CLOEXEC);
    const bool punched = fd >= 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, kSize) == 0 &&
                         allocatedBytes(probe) < kSize / 2;
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    std::filesystem::remove(probe, ec);
    return punched;
}

}  // namespace pakmeld::testing
