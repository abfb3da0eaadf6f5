// Slow system calls (flushing a large file, a rename over one) run beside the
// window's thread, which keeps yielding meanwhile.
#pragma once

#include <functional>

#include "ops/host.h"

namespace pakmeld::ops {

// Runs `work` on a helper thread, yielding to `host` every 40 ms until it is done;
// without a host (or a thread to be had) it runs here. The calling thread does
// nothing else meanwhile, so `work` may touch what the caller owns.
bool whileYielding(Host* host, const std::function<bool()>& work);

}  // namespace pakmeld::ops
