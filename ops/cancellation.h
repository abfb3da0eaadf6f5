// Stopping a merge or purge that the user no longer wants: the host says so
// (Host::cancelRequested), and the operation checks at its yield points and
// once more just before its commit point, the rename of the new archive. Up to
// there it stops with the packet, the sources and work2 as they were; after it
// the run goes on to its end, and says that the cancel came too late.
#pragma once

#include <atomic>

#include "ops/host.h"
#include "ops/messages.h"
#include "ops/op_error.h"

namespace pakmeld::ops {

// A cancel request as a host keeps it: set from any thread, or from a signal
// handler, as it never locks.
class CancelFlag {
public:
    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
    void clear() noexcept { requested_.store(false, std::memory_order_relaxed); }
    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

private:
    static_assert(std::atomic<bool>::is_always_lock_free);
    std::atomic<bool> requested_{false};
};

// The failure a cancel stops an operation with; its edge shows it as any other,
// and puts it on the status line too.
class Cancelled : public OpError {
public:
    Cancelled() : OpError(msg::kCancelled) {}
};

// At a yield point before the commit point.
inline void stopIfCancelled(Host& h) {
    if (h.cancelRequested()) throw Cancelled();
}

// After the commit point, at the end of an operation that made its change.
inline void sayIfCancelledTooLate(Host& h) {
    if (h.cancelRequested()) h.inform(msg::kTooLateToCancel);
}

}  // namespace pakmeld::ops
