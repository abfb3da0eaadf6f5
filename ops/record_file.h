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

// The text of `file`; nullopt when it is missing, not a plain file or can't be read.
std::optional<std::string> readRecordFile(const std::filesystem::path& file);

}  // namespace pakmeld::ops
