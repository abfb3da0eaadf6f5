// The lock as a caller that holds it hands it to a rebuild: the rebuild takes none
// of its own.
#pragma once

#include <filesystem>
#include <utility>

#include "rebuild/rebuild_archive.h"

namespace pakmeld::testing {

class TestLock final : public rebuild::HeldLock {
public:
    explicit TestLock(std::filesystem::path file, bool held = true) : file_(std::move(file)), held_(held) {}
    bool held() const override { return held_; }
    const std::filesystem::path& lockFile() const override { return file_; }

private:
    std::filesystem::path file_;
    bool held_;
};

}  // namespace pakmeld::testing
