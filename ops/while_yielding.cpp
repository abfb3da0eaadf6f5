/*
 * Polls a helper thread's future so that a blocking job leaves the host responsive.
 */
#include "ops/while_yielding.h"

#include <chrono>
#include <future>
#include <system_error>

namespace pakmeld::ops {

bool whileYielding(Host* host, const std::function<bool()>& work) {
    if (!host) return work();
    std::future<bool> done;
    try {
        // Without the async policy the work could be deferred, and the wait below would never see
        // it ready.
        done = std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        return work();  // no thread to be had: done here, unyielding
    }
    while (done.wait_for(std::chrono::milliseconds(40)) != std::future_status::ready) host->yield();
    return done.get();
}

}  // namespace pakmeld::ops
