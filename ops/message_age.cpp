#include "ops/message_age.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "ops/leading_number.h"

namespace pakmeld::ops {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Day `d` of the month counted from its first, so that 0, negative days and
// days past the month's end fall before or after it as a calendar counts them.
sys_days rolledDate(int fullYear, unsigned month, int d) {
    return sys_days{year{fullYear} / std::chrono::month{month} / 1} + days{d - 1};
}

// `today` moved by whole years; 29 February in a common year becomes 1 March.
sys_days yearsFrom(year_month_day today, int years) {
    return rolledDate(static_cast<int>(today.year()) + years, static_cast<unsigned>(today.month()),
                      static_cast<int>(static_cast<unsigned>(today.day())));
}

}  // namespace

std::int16_t messageAge(std::span<const std::uint8_t, 20> date, year_month_day today) {
    const auto chars = [&](std::size_t from, std::size_t count) {
        return std::string_view(reinterpret_cast<const char*>(date.data()) + from, count);
    };
    const double dayNumber = leadingNumber(chars(0, 2));
    const double yearNumber = leadingNumber(chars(7, 2));
    if (dayNumber == 0.0 && yearNumber == 0.0) return 600;

    unsigned month = 1;
    const auto found = std::find(kMonths.begin(), kMonths.end(), chars(3, 3));
    if (found != kMonths.end()) month = static_cast<unsigned>(found - kMonths.begin()) + 1;

    // Two characters hold at most -9 to 99; a fraction (".5") counts as its whole part.
    const int d = static_cast<int>(std::trunc(dayNumber));
    const int yy = static_cast<int>(std::trunc(yearNumber));

    // Start in today's century, then move by whole centuries into the window
    // [today - 80 years, today + 20 years).
    const int todayYear = static_cast<int>(today.year());
    int fullYear = todayYear - ((todayYear % 100) + 100) % 100 + yy;
    const sys_days lower = yearsFrom(today, -80);
    const sys_days upper = yearsFrom(today, 20);
    while (rolledDate(fullYear, month, d) >= upper) fullYear -= 100;
    while (rolledDate(fullYear, month, d) < lower) fullYear += 100;

    const auto age = (sys_days{today} - rolledDate(fullYear, month, d)).count();
    return static_cast<std::int16_t>(std::clamp<decltype(age)>(age, std::numeric_limits<std::int16_t>::min(),
                                                               std::numeric_limits<std::int16_t>::max()));
}

}  // namespace pakmeld::ops
