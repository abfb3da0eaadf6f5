// A file descriptor owned by one scope, and a write that takes all bytes or fails.
#pragma once

#include <cstddef>
#include <utility>

namespace pakmeld::base {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    // Reached only on paths that just read, or already failed: a close error there
    // has nothing more to tell.
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    // Closes now and says whether the last writes reached the file.
    [[nodiscard]] bool close();

private:
    int fd_ = -1;
};

// Writes every byte, retrying interrupted and partial writes; false on any error.
[[nodiscard]] bool writeAll(int fd, const void* data, std::size_t size);

}  // namespace pakmeld::base
