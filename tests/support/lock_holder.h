// Another process that holds something for as long as an object lives: a child
// forked here, as a second Pakmeld program would hold a destination's lock.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace pakmeld::testing {

class HeldInChild {
public:
    // Tells whether the child holds it; returns once this object goes.
    using Stay = std::function<void(bool held)>;
    // Runs `hold` in the child: it takes what it holds and then calls `stay`. The
    // constructor returns once the child has said whether it holds it.
    explicit HeldInChild(const std::function<void(const Stay& stay)>& hold);
    ~HeldInChild();  // lets go and waits for the child
    HeldInChild(const HeldInChild&) = delete;
    HeldInChild& operator=(const HeldInChild&) = delete;

    bool held() const { return held_; }

private:
    pid_t child_ = -1;
    int release_ = -1;  // write end: closing it lets the child go
    bool held_ = false;
};

// A destination archive's lock, taken as a run takes it.
class LockHeldElsewhere : public HeldInChild {
public:
    explicit LockHeldElsewhere(const std::filesystem::path& archive);
};

}  // namespace pakmeld::testing
