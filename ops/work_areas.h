// The work areas: clearing work1 and work3, and the marker that tells a later run
// that work2 was left half-changed.
#pragma once

#include <filesystem>

#include "ops/session.h"

namespace pakmeld::ops {

// Deletes every file of work1 and work3 and removes both directories. Every
// failure is passed over: a missing directory, a file that can't go, a directory
// that still holds something (it stays). work2 is not touched.
void clearWorkAreas(const Session& session);

// The marker's name: hidden, so it never goes into an archive.
inline constexpr const char* kUnfinishedMarker = ".pakmeld-unfinished";

// Leaves the marker in `work2` and flushes it and the directory to disk, so it is
// there after a crash before work2 is first changed.
[[nodiscard]] bool placeMarker(const std::filesystem::path& work2);
bool hasMarker(const std::filesystem::path& work2);
// True when no marker is left (also when there was none).
[[nodiscard]] bool removeMarker(const std::filesystem::path& work2);

}  // namespace pakmeld::ops
