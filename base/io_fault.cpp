// The process-wide fault injector: none in normal runs.
#include "base/io_fault.h"

#include <atomic>

namespace pakmeld::base {
namespace {
std::atomic<FaultInjector*> gInjector{nullptr};
}  // namespace

FaultInjector* setFaultInjector(FaultInjector* injector) { return gInjector.exchange(injector); }

bool injectedFault(IoOp op) {
    FaultInjector* injector = gInjector.load(std::memory_order_acquire);
    return injector != nullptr && injector->shouldFail(op);
}

}  // namespace pakmeld::base
