// A private temporary directory for one run's work areas, removed at the end.
#pragma once

#include <filesystem>

namespace pakmeld::cli {

class PrivateWorkDir {
public:
    PrivateWorkDir();   // throws std::runtime_error when none can be made
    ~PrivateWorkDir();
    PrivateWorkDir(const PrivateWorkDir&) = delete;
    PrivateWorkDir& operator=(const PrivateWorkDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace pakmeld::cli
