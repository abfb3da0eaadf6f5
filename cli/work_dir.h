// A private temporary directory for one run's work areas, removed at the end, and the
// sweep of those that runs which no longer exist left behind.
#pragma once

#include <filesystem>
#include <string>

#include "base/unique_fd.h"

namespace pakmeld::cli {

// The directory that holds the work roots: $TMPDIR, else /tmp.
std::filesystem::path workRootBase();

// "pakmeld-cli-PID-XXXXXX" in workRootBase(), locked while the run lives. Creating one
// first sweeps the roots of gone runs.
class PrivateWorkDir {
public:
    PrivateWorkDir();   // throws std::runtime_error when none can be made
    ~PrivateWorkDir();
    PrivateWorkDir(const PrivateWorkDir&) = delete;
    PrivateWorkDir& operator=(const PrivateWorkDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    base::UniqueFd lock_;
};

// The names this process gives its work roots begin so, in workRootBase().
std::string ownWorkRootPrefix();

// Removes from `base` each work root of this user whose run is gone: its process no
// longer exists and nobody holds its lock. Best effort: what cannot be removed waits
// for the next run.
void sweepGoneWorkRoots(const std::filesystem::path& base);

}  // namespace pakmeld::cli
