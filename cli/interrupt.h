// SIGINT, SIGTERM and SIGHUP end a run only after its private work roots are removed.
#pragma once

#include <filesystem>
#include <functional>

namespace pakmeld::cli {

// Call once at the start of main, before any other thread starts: the signals are then
// taken by one thread of their own, which removes every noted work root and ends the
// process by the same signal (a shell then reports 128 + its number: 130, 143, 129).
// SIGPIPE is ignored, so that a closed reader shows as a failed write.
void cleanUpOnInterrupt();

// The work roots that an interrupt removes. Each is made and noted, and removed and
// forgotten, as one step that an interrupt waits for, so that none is made before it
// is noted or forgotten before it is gone; after an interrupt no new one is made.
// Without cleanUpOnInterrupt (in-process tests) this is all harmless.
std::filesystem::path makeNotedWorkRoot(const std::function<std::filesystem::path()>& make);
void removeNotedWorkRoot(const std::filesystem::path& root);

}  // namespace pakmeld::cli
