// Where the purge learns today's date: the system's local calendar in the
// program, a fixed date in tests.
#pragma once

#include <chrono>

namespace pakmeld::ops {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::year_month_day today() const = 0;
};

// Today's date in the local time zone, as the user's calendar shows it.
class SystemClock : public Clock {
public:
    std::chrono::year_month_day today() const override;
};

class FixedClock : public Clock {
public:
    explicit FixedClock(std::chrono::year_month_day day) : day_(day) {}
    std::chrono::year_month_day today() const override { return day_; }

private:
    std::chrono::year_month_day day_;
};

}  // namespace pakmeld::ops
