// The process-wide fault injector and recorder: none in normal runs.
#include "base/io_fault.h"

#include <atomic>

namespace pakmeld::base {
namespace {
// Neither object is owned here: whoever installs one keeps it alive until no thread can still be
// calling it, since the exchange does not wait for calls under way.
std::atomic<FaultInjector*> gInjector{nullptr};
std::atomic<IoRecorder*> gRecorder{nullptr};
}  // namespace

FaultInjector* setFaultInjector(FaultInjector* injector) { return gInjector.exchange(injector); }

// The acquire load pairs with the exchange in setFaultInjector, so a thread that sees the pointer
// also sees the object as it was built before.
bool injectedFault(IoOp op) {
    FaultInjector* injector = gInjector.load(std::memory_order_acquire);
    return injector != nullptr && injector->shouldFail(op);
}

IoRecorder* setIoRecorder(IoRecorder* recorder) { return gRecorder.exchange(recorder); }

void recordIo(IoChange change, const std::filesystem::path& path, const std::filesystem::path& to) {
    IoRecorder* recorder = gRecorder.load(std::memory_order_acquire);
    if (recorder == nullptr) return;
    recorder->record(IoEvent{.change = change, .path = path, .to = to, .fd = -1, .offset = 0, .length = 0});
}

// For callers that hold only a descriptor: both paths stay empty.
void recordIoOf(IoChange change, int fd, std::uint64_t offset, std::uint64_t length) {
    IoRecorder* recorder = gRecorder.load(std::memory_order_acquire);
    if (recorder == nullptr) return;
    recorder->record(IoEvent{.change = change, .path = {}, .to = {}, .fd = fd, .offset = offset, .length = length});
}

}  // namespace pakmeld::base
