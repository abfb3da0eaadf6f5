#include "tests/support/lock_holder.h"

#include <sys/wait.h>
#include <unistd.h>

#include "ops/destination_lock.h"

namespace pakmeld::testing {

HeldInChild::HeldInChild(const std::function<void(const Stay& stay)>& hold) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        hold([&](bool held) {
            const char state = held ? 'y' : 'n';
            (void)!::write(ready[1], &state, 1);
            char byte;
            (void)!::read(release[0], &byte, 1);  // returns when the parent closes its end
        });  // what it held goes, as when a run ends
        ::_exit(0);  // nothing of the parent's may be torn down here
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char state = 'n';
    held_ = child_ > 0 && ::read(ready[0], &state, 1) == 1 && state == 'y';
    ::close(ready[0]);
}

HeldInChild::~HeldInChild() {
    if (release_ >= 0) ::close(release_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
}

LockHeldElsewhere::LockHeldElsewhere(const std::filesystem::path& archive)
    : HeldInChild([&archive](const Stay& stay) {
          const ops::DestinationLock lock = ops::DestinationLock::take(archive);
          stay(lock.held());
      }) {}

}  // namespace pakmeld::testing
