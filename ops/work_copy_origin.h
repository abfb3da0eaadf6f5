// The record in work2 of the archive that validation unpacked there. Merge and
// purge trust work2 only while that archive is still the destination as it was.
#pragma once

#include <filesystem>
#include <optional>

#include "ops/archive_identity.h"

namespace pakmeld::ops {

// Hidden, so it never goes into an archive; validation empties work2 of it too.
inline constexpr const char* kOriginRecord = ".pakmeld-origin";

// Records (durably) that work2 is the packet of `origin`.
[[nodiscard]] bool recordWorkCopyOrigin(const std::filesystem::path& work2, const ArchiveIdentity& origin);

// nullopt when there is no record, or it is not whole.
std::optional<ArchiveIdentity> workCopyOrigin(const std::filesystem::path& work2);

// True when work2's record names `archive` (by its path) and the file there is
// still the one recorded: same file, size, date and central directory.
bool workCopyBelongsTo(const std::filesystem::path& work2, const std::filesystem::path& archive);

}  // namespace pakmeld::ops
