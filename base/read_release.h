// Giving back the room of a scratch file's bytes once they were read for the last
// time, while the read goes on: a copy that goes as soon as it is read then never
// holds its whole room and what is made of it at once.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/unique_fd.h"

namespace pakmeld::base {

// The file keeps its size; a released range reads as zeros. Best effort: where the
// file system can't punch holes, or the file can't be opened for it, the bytes stay
// and hold their room until the file goes.
class ReleaseBehindRead {
public:
    explicit ReleaseBehindRead(const std::filesystem::path& file);
    ReleaseBehindRead(const ReleaseBehindRead&) = delete;
    ReleaseBehindRead& operator=(const ReleaseBehindRead&) = delete;

    // Everything before `end` was read for the last time: its whole blocks go.
    void upTo(std::uint64_t end);

private:
    UniqueFd fd_;
    std::uint64_t released_ = 0;
};

}  // namespace pakmeld::base
