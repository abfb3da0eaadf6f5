#include "ops/clock.h"

#include <ctime>

namespace pakmeld::ops {

std::chrono::year_month_day SystemClock::today() const {
    // The standard library here has no time-zone database, so the local date
    // comes from the C library.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        // No local time to be had: the UTC date is the nearest honest answer.
        return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    }
    return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

}  // namespace pakmeld::ops
