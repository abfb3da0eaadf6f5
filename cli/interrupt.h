// SIGINT, SIGTERM and SIGHUP cancel a run: it unwinds as after any failure, so that
// its work roots and the destination's lock file go, and ends by the same signal.
#pragma once

#include <filesystem>
#include <functional>

#include "ops/cancellation.h"

namespace pakmeld::cli {

// Call once at the start of main, before any other thread starts: the signals are then
// taken by one thread of their own. The first one requests the cancel (interruptFlag)
// for the run to unwind; a second one, or a run that has not ended a few seconds
// later (held in a write that can't go through, say), removes every noted work root
// and the lock files the process holds, and ends it by the signal at once. Either way
// a shell reports 128 + its number: 130, 143, 129. SIGPIPE is ignored, so that a
// closed reader shows as a failed write.
void cleanUpOnInterrupt();

// The cancel that a signal requests, for the run's host to report.
const ops::CancelFlag& interruptFlag();
// The signal that requested it; 0 when none came.
int interruptSignal();
// What the signal thread does with the first signal: the run is to stop.
void noteInterrupt(int sig);
// Forgets a noted interrupt: for in-process runs, one after another.
void forgetInterrupt();
// At the end of main: a run that a signal cancelled ends by that signal, once it
// has cleaned up; otherwise this returns.
void endBySignalIfInterrupted();

// The work roots that an interrupt removes. Each is made and noted, and removed and
// forgotten, as one step that an interrupt waits for, so that none is made before it
// is noted or forgotten before it is gone; after an interrupt no new one is made.
// Without cleanUpOnInterrupt (in-process tests) this is all harmless.
std::filesystem::path makeNotedWorkRoot(const std::function<std::filesystem::path()>& make);
void removeNotedWorkRoot(const std::filesystem::path& root);

}  // namespace pakmeld::cli
