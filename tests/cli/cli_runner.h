// pakmeld-cli run in-process, as the command-line tests call it: its exit status and
// what it printed, on a fixed day so that message ages hold still.
#pragma once

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "ops/clock.h"

namespace pakmeld::testing {

inline const ops::FixedClock kCliToday{std::chrono::year{2026} / std::chrono::December / 20};

struct CliResult {
    int status;
    std::string out;
    std::string err;
};

inline CliResult runCli(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = cli::run(args, out, err, &kCliToday);
    return {status, out.str(), err.str()};
}

}  // namespace pakmeld::testing
