// Whether a file offered as the destination from outside the choosers (dropped onto
// the window, or named on its command line) is a packet at all, told from its ZIP
// directory without unpacking it: one that is not must not cost the destination in
// hand, which validation would empty.
#pragma once

#include <filesystem>

#include "ops/report_values.h"

namespace pakmeld::ops {

PacketProbe probePacket(const std::filesystem::path& file);

// What stands at `path`, links followed, told without opening it: a run refuses a
// directory or a FIFO by name before it reads a byte (a FIFO would keep it waiting).
// Unreachable: the system would not look (a folder on the way that we may not
// search), for the reason in `error` (an errno; 0 for every other kind).
enum class PathKind { RegularFile, Missing, Directory, Other, Unreachable };
struct PathLook {
    PathKind kind = PathKind::Missing;
    int error = 0;
};
PathLook lookAtPath(const std::filesystem::path& path);

}  // namespace pakmeld::ops
