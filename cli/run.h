// The command-line companion: merge, purge, info and check over the same operations.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ops/clock.h"

namespace pakmeld::cli {

// Runs one command line (without the program name). Returns the exit status:
// 0 success, 1 refused or failed (reason on `err`), 2 usage error. A purge takes
// today's date from `clock`, the system's calendar when none is given.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const ops::Clock* clock = nullptr);

}  // namespace pakmeld::cli
