/*
 * Measures the time between successive yields on a steady clock and reports it as JSON. Each
 * mark() closes one stretch and opens the next, labelling it with the status lines that
 * noteStatus() supplied; finish() fixes the end time. Called before finish(), json() measures up
 * to the moment of the call. Nothing here locks, so calls must not overlap between threads.
 */
#include "cli/yield_stats.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

namespace pakmeld::cli {

namespace {

double milliseconds(YieldStats::Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

YieldStats::YieldStats() : start_(Clock::now()), last_(start_), end_(start_) {}

void YieldStats::mark() {
    if (finished_) return;
    const Clock::time_point now = Clock::now();
    // The wait before the first yield is kept apart: it enters neither the longest list nor the
    // count over 100 ms.
    if (yields_ == 0) {
        first_ = now - start_;
    } else {
        const Clock::duration length = now - last_;
        if (length > std::chrono::milliseconds(100)) ++over100ms_;
        // With 90, 70, 50, 40 and 30 ms kept, a stretch of 60 goes in before 50 and 30 drops out.
        // A tie with the shortest of a full list is not inserted.
        if (longest_.size() < kKept || length > longest_.back().length) {
            const auto at = std::find_if(longest_.begin(), longest_.end(),
                                         [&](const Stretch& s) { return s.length < length; });
            longest_.insert(at, Stretch{length, last_ - start_, statusAtLast_, status_});
            if (longest_.size() > kKept) longest_.pop_back();
        }
    }
    // Moves on only after the insertion above, which needs the old values for where the stretch
    // began.
    last_ = now;
    statusAtLast_ = status_;
    ++yields_;
}

void YieldStats::noteStatus(const std::string& status) {
    if (finished_ || status == status_) return;
    status_ = status;
    statuses_.emplace_back(Clock::now() - start_, status);
}

void YieldStats::finish() {
    if (finished_) return;
    end_ = Clock::now();
    finished_ = true;
}

std::string YieldStats::json() const {
    const Clock::time_point end = finished_ ? end_ : Clock::now();
    nlohmann::json j;
    j["yields"] = yields_;
    j["total_ms"] = milliseconds(end - start_);
    j["longest_between_ms"] = longest_.empty() ? 0.0 : milliseconds(longest_.front().length);
    j["over_100ms"] = over100ms_;
    j["start_to_first_ms"] = milliseconds(yields_ > 0 ? first_ : end - start_);
    j["last_to_end_ms"] = milliseconds(end - last_);
    j["longest"] = nlohmann::json::array();
    for (const Stretch& s : longest_) {
        j["longest"].push_back({{"ms", milliseconds(s.length)},
                                {"from_ms", milliseconds(s.from)},
                                {"from_status", s.fromStatus},
                                {"to_status", s.toStatus}});
    }
    j["statuses"] = nlohmann::json::array();
    for (const auto& [at, status] : statuses_) j["statuses"].push_back({{"at_ms", milliseconds(at)}, {"status", status}});
    // Status text that is not valid UTF-8 gets replacement characters; the default handler would
    // throw.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool YieldStats::writeTo(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << json() << '\n';
    // Closed before the test, so that a failed final flush also makes the result false.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace pakmeld::cli
