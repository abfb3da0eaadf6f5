// The undo set beside a destination archive, as tests look past it or into it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace pakmeld::testing {

// True for an entry (a relative path, a bare name) of an undo set or of one being
// made or replaced: a hidden directory of the program's own beside the archive.
inline bool isUndoSetEntry(const std::string& entry) {
    return !entry.empty() && entry.front() == '.' && entry.find(".pakmeld-undo") != std::string::npos;
}

inline std::map<std::string, std::string> withoutUndoSets(std::map<std::string, std::string> files) {
    std::erase_if(files, [](const auto& entry) { return isUndoSetEntry(entry.first); });
    return files;
}

inline std::vector<std::string> withoutUndoSets(std::vector<std::string> names) {
    std::erase_if(names, isUndoSetEntry);
    return names;
}

}  // namespace pakmeld::testing
