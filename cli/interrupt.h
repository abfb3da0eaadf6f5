// SIGINT, SIGTERM and SIGHUP end a run only after its private work roots are removed.
#pragma once

#include <filesystem>

namespace pakmeld::cli {

// Call once at the start of main, before any other thread starts: the signals are then
// taken by one thread of their own, which removes every noted work root and ends the
// process by the same signal (a shell then reports 128 + its number: 130, 143, 129).
// SIGPIPE is ignored, so that a closed reader shows as a failed write.
void cleanUpOnInterrupt();

// The work roots that an interrupt removes; without cleanUpOnInterrupt (in-process
// tests) noting them is harmless.
void noteWorkRoot(const std::filesystem::path& root);
void forgetWorkRoot(const std::filesystem::path& root);

}  // namespace pakmeld::cli
