/*
 * Creates a uniquely named file by drawing random names until an exclusive create succeeds, then
 * tells the recorder about it.
 */
#include "base/temp_file.h"

#include <fcntl.h>

#include <cerrno>
#include <random>
#include <string_view>

#include "base/io_fault.h"

namespace pakmeld::base {

TempFile createTempFile(const std::filesystem::path& dir, const std::string& prefix) {
    return createTempFileAt(AT_FDCWD, dir, prefix);
}

TempFile createTempFileAt(int dirFd, const std::filesystem::path& dir, const std::string& prefix) {
    if (injectedFault(IoOp::Write)) return {};
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, so concurrent callers need no lock.
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 8; ++i) name += kChars[pick(random)];
        // With a real dirFd only the bare name goes to openat; the joined path then serves the
        // recorder and the result.
        const std::filesystem::path path = dir / name;
        // O_EXCL with O_NOFOLLOW: never opens anything that already exists, link or not.
        const int fd = ::openat(dirFd, dirFd == AT_FDCWD ? path.c_str() : name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            recordIo(IoChange::Create, path);
            return {fd, path};
        }
        // Only a taken name is worth another draw; an error such as a missing directory would meet
        // the next name too.
        if (errno != EEXIST) return {};
    }
    return {};
}

}  // namespace pakmeld::base
