// A new file under a name no one else has, made without following any link.
#pragma once

#include <filesystem>
#include <string>

namespace pakmeld::base {

// A new, empty file in `dir` named `prefix` + a random suffix, opened for reading and writing
// without following any link, readable by its owner alone. fd is -1 when it could not be made.
struct TempFile {
    int fd = -1;
    std::filesystem::path path;
};
TempFile createTempFile(const std::filesystem::path& dir, const std::string& prefix);
// The same in the folder open as `dirFd` (whose path is `dir`, for the name given
// back): the folder is not looked up again by its name.
TempFile createTempFileAt(int dirFd, const std::filesystem::path& dir, const std::string& prefix);

}  // namespace pakmeld::base
