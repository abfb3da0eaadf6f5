// Another process that holds a destination archive's lock for as long as this
// object lives: a child forked here, as a second Pakmeld program would hold it.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace pakmeld::testing {

class LockHeldElsewhere {
public:
    // Returns once the child holds the lock (the test fails when it can't).
    explicit LockHeldElsewhere(const std::filesystem::path& archive);
    ~LockHeldElsewhere();  // lets go and waits for the child
    LockHeldElsewhere(const LockHeldElsewhere&) = delete;
    LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;

    bool held() const { return held_; }

private:
    pid_t child_ = -1;
    int release_ = -1;  // write end: closing it lets the child go
    bool held_ = false;
};

}  // namespace pakmeld::testing
