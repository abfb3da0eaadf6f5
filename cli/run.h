// The command-line companion: merge, purge, info and check over the same operations.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/rebuild_statistics.h"
#include "ops/clock.h"

namespace pakmeld::cli {

// What one command line did.
struct RunResult {
    // The exit status: 0 success, 1 refused or failed (reason on `err`), 2 usage error.
    int status = 0;
    // What its unpacks and rebuilds did, for a test or a benchmark to see.
    base::RebuildStatistics statistics;
};

// Runs one command line (without the program name). A purge takes today's date
// from `clock`, the system's calendar when none is given.
RunResult run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const ops::Clock* clock = nullptr);

}  // namespace pakmeld::cli
