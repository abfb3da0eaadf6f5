// pakmeld-cli run in-process, as the command-line tests call it: its exit status and
// what it printed, on a fixed day so that message ages hold still.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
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
    base::RebuildStatistics statistics;  // of the run's unpacks and rebuilds
};

inline CliResult runCli(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const cli::RunResult r = cli::run(args, out, err, &kCliToday);
    return {r.status, out.str(), err.str(), r.statistics};
}

// Points the tool at its own data directory while it lives.
class DataHome {
public:
    explicit DataHome(const std::filesystem::path& dir) {
        if (const char* was = std::getenv("XDG_DATA_HOME")) before_ = was;
        ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    }
    ~DataHome() {
        if (before_) {
            ::setenv("XDG_DATA_HOME", before_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }
    DataHome(const DataHome&) = delete;
    DataHome& operator=(const DataHome&) = delete;

private:
    std::optional<std::string> before_;
};

}  // namespace pakmeld::testing
