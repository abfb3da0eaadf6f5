// A whole directory tree as data, to show that nothing was written where
// nothing may be.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pakmeld::testing {

// Every entry below `root` by its path relative to it: a file's content, "<dir>"
// for a directory, "-> target" for a symbolic link (never followed). Entries
// below any of `skip` (relative paths) are left out, the skipped directories
// themselves are kept.
std::map<std::string, std::string> treeSnapshot(const std::filesystem::path& root,
                                                const std::vector<std::string>& skip = {});

// The entries in which two snapshots differ, one per line, for a failure message.
std::string treeDifference(const std::map<std::string, std::string>& before,
                           const std::map<std::string, std::string>& after);

}  // namespace pakmeld::testing
