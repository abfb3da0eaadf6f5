// The small file-system layer under every operation: names matched without regard
// to case, plain files only, success returned as a value, and a fault seam per call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pakmeld::base {

// Whether names starting with "." take part in a listing or a deletion.
enum class HiddenFiles { Skip, Include };

// "*" stands for any run of characters; letters match without regard to case.
// "*.*" matches every name, also one without a dot.
bool wildcardMatch(std::string_view pattern, std::string_view name);

// True when the names are equal without regard to ASCII case.
bool sameNameIgnoringCase(std::string_view a, std::string_view b);

// The entry of `names` equal to `name` without regard to case; an exact match
// wins over a case variant, should both be there.
std::optional<std::string> nameIn(const std::vector<std::string>& names, std::string_view name);

// The plain files of `dir` whose names match `pattern`, sorted by name. A symbolic
// link is not a plain file and is never followed. nullopt when `dir` can't be read.
std::optional<std::vector<std::string>> listFiles(const std::filesystem::path& dir, std::string_view pattern,
                                                  HiddenFiles hidden = HiddenFiles::Skip);

// The name under which `dir` holds a plain file called `name` without regard to case.
std::optional<std::string> findMember(const std::filesystem::path& dir, std::string_view name);

// True when `dir` holds at least one plain file matching `pattern`.
bool holdsAnyFile(const std::filesystem::path& dir, std::string_view pattern = "*.*");

// Deletes every plain file or symbolic link (the link itself) of `dir` matching
// `pattern`. True when each of them was deleted; a missing `dir` holds none.
[[nodiscard]] bool deleteFiles(const std::filesystem::path& dir, std::string_view pattern,
                               HiddenFiles hidden = HiddenFiles::Skip);

// Removes one file (a link itself, not its target). A file that does not exist is an error.
[[nodiscard]] bool removeFile(const std::filesystem::path& file);

// Removes an empty directory.
[[nodiscard]] bool removeDirectory(const std::filesystem::path& dir);

// Renames `from` to `to`, replacing `to` if it exists.
[[nodiscard]] bool renameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the file `from` the second name `to`, which must not exist yet.
[[nodiscard]] bool linkFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to`, which must not exist yet (never replaced, also when it
// appears meanwhile); across file systems by a flushed copy and a deletion.
[[nodiscard]] bool moveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies `from` to `to`, which must not exist yet, flushed to disk before `to`
// appears: `to` is whole or missing.
[[nodiscard]] bool copyFileDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the plain file `source` into `targetDir` under `name` through a temporary
// file renamed over any old copy, with the source's permissions, then deletes every
// file of targetDir whose name differs from `name` only by case. Neither end is
// opened through a symbolic link (a link in the target is replaced, not written
// through). On failure the old copy, if any, is left and no temporary stays.
[[nodiscard]] bool copyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& targetDir,
                                     const std::string& name);

// Creates `dir` (its parent must exist). An existing directory counts as success.
[[nodiscard]] bool makeDirectory(const std::filesystem::path& dir);

// The size of a plain file; nullopt when it is missing or not a plain file.
std::optional<std::uintmax_t> fileSize(const std::filesystem::path& file);

// Takes the blocks for a file's whole length, so that its bytes written later
// can't run out of room; false when there is no room. True where the file system
// can't take blocks ahead: writing then finds out, as ever.
[[nodiscard]] bool reserveRoom(const std::filesystem::path& file);

// Flushes a file, or a directory's entries, to disk.
[[nodiscard]] bool syncFile(const std::filesystem::path& file);
// The same for a file held open: no name is resolved.
[[nodiscard]] bool syncOpenFile(int fd);
// True when `path`, not followed if it is a link, is the very file open as `fd`.
[[nodiscard]] bool namesOpenFile(const std::filesystem::path& path, int fd);
[[nodiscard]] bool syncDirectory(const std::filesystem::path& dir);

// Before a file named `name` is put into `dir`: deletes every plain file or link of
// `dir` whose name equals `name` without regard to case but not exactly.
[[nodiscard]] bool removeCaseVariants(const std::filesystem::path& dir, std::string_view name);

}  // namespace pakmeld::base
