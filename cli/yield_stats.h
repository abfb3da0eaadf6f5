// Timing of an operation's yields, for the benchmarks: the longest stretch
// without a yield is how long a window running the same work would stay frozen.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace pakmeld::cli {

class YieldStats {
public:
    using Clock = std::chrono::steady_clock;

    YieldStats();  // the first stretch starts here

    void mark();                                  // one yield
    void noteStatus(const std::string& status);   // the status line as it changes
    void finish();                                // ends the last stretch; later marks are not counted

    // One JSON object: the yields counted, the longest stretches between two yields
    // (when each began and the status lines at its two ends), the stretches before
    // the first yield and after the last, and when each status line was set.
    std::string json() const;
    bool writeTo(const std::filesystem::path& file) const;

private:
    struct Stretch {
        Clock::duration length;
        Clock::duration from;  // since the start
        std::string fromStatus;
        std::string toStatus;
    };
    static constexpr std::size_t kKept = 5;

    Clock::time_point start_;
    Clock::time_point last_;
    Clock::time_point end_;
    bool finished_ = false;
    long yields_ = 0;
    long over100ms_ = 0;  // stretches between two yields longer than 100 ms
    Clock::duration first_{};
    std::vector<Stretch> longest_;  // the kKept longest, longest first
    std::vector<std::pair<Clock::duration, std::string>> statuses_;  // since the start, each change
    std::string status_;
    std::string statusAtLast_;  // the status line at the latest yield
};

}  // namespace pakmeld::cli
