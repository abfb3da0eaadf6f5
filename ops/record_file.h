// Small text records that must survive a crash whole or not at all: written to a
// private temporary, flushed, and renamed into place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pakmeld::ops {

// Replaces `file` with `text`, durably: once this returns true, a crash leaves the
// new text; before, the old one or none. When it returns false there is no `file`.
[[nodiscard]] bool writeRecordFile(const std::filesystem::path& file, const std::string& text);

// The text of `file`; nullopt when it is missing, not a plain file or can't be read,
// or is not one of ours (ownRecord): a record someone else could have written or
// changed is never acted on.
std::optional<std::string> readRecordFile(const std::filesystem::path& file);

// True when `file`, not followed if it is a link, is a plain file of the effective
// user's (or root's) that nobody else may write: only such a record is trusted, and
// only such a file is removed as a record of ours. In a folder another user may
// write to, that user can't make one: files are made with their maker's uid.
bool ownRecord(const std::filesystem::path& file);

}  // namespace pakmeld::ops
