// Work run on worker threads while the calling thread keeps yielding (to a window
// that must stay responsive), and the one count of cores that such work may use.
#pragma once

#include <functional>

namespace pakmeld::base {

// Called on the calling thread every few tens of milliseconds while work runs elsewhere.
using Yield = std::function<void()>;

// The cores this process may run on, which can be fewer than the machine has; at least 1.
unsigned usableCores();

// Runs `work` on `threads` worker threads at once (each calls it once; the work
// shares itself out) and calls `yield` (may be empty) once as they start, every
// 40 ms until all have returned, and once more then if the work outlasted the first
// 40 ms. With fewer threads to be had, those started do it all; with none, it runs
// once here, unyielding. The calling thread does nothing else meanwhile, so
// `work` may touch what the caller owns. What it throws is thrown here once all
// threads returned.
void runOnWorkers(unsigned threads, const std::function<void()>& work, const Yield& yield);

// Runs `work` on one worker thread, yielding as runOnWorkers does; without a
// `yield` it runs here. Returns what `work` returned.
bool whileYielding(const Yield& yield, const std::function<bool()>& work);

}  // namespace pakmeld::base
