/*
 * Checks the age in days that messageAge gives for a 20-byte date field, measured against a day
 * passed in, so the results don't depend on the clock. Table rows go through dateField, which
 * shapes the text as a fixed-width field; a further test feeds raw zero bytes. The expected
 * numbers pin down odd dates as well as ordinary ones.
 */
#include "ops/message_age.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace pakmeld::ops {
namespace {

using namespace std::chrono;

constexpr year_month_day kToday{year{2026}, December, day{20}};

// Short text is padded with blanks, not ended by a zero byte, and longer text is cut at 20, so an
// empty string gives a wholly blank field.
std::array<std::uint8_t, 20> dateField(std::string_view text) {
    std::array<std::uint8_t, 20> field{};
    field.fill(' ');
    std::copy_n(text.begin(), std::min(text.size(), field.size()), field.begin());
    return field;
}

TEST(MessageAge, Table) {
    struct Case {
        const char* name;
        std::string_view date;
        int age;
        year_month_day today = kToday;
    };
    // A date in the future has a negative age, and a blank date gives 600. A two-digit year lands
    // less than 20 years ahead of today: 19 Dec 46 is 2046, 7304 days ahead, while 20 Dec 46 is
    // 1946.
    const Case cases[] = {
        {.name = "today", .date = "20 Dec 26  23:59:59", .age = 0},
        {.name = "29 days ago", .date = "21 Nov 26  10:00:00", .age = 29},
        {.name = "30 days ago", .date = "20 Nov 26  00:00:01", .age = 30},
        {.name = "future", .date = "25 Dec 26  08:00:00", .age = -5},
        {.name = "blank day before the number", .date = " 5 Dec 26", .age = 15},
        {.name = "August", .date = "15 Aug 26", .age = 127},
        {.name = "month text compared with exact case", .date = "15 aug 26", .age = 339},
        {.name = "unknown month text is January", .date = "15 Xyz 26", .age = 339},
        {.name = "blank date", .date = "", .age = 600},
        {.name = "zero day and year", .date = "00 Mar 00", .age = 600},
        {.name = "blank day, year given: day 0 is the month's eve", .date = "   Dec 26", .age = 20},
        {.name = "95 is 1995", .date = "20 Dec 95", .age = 11323},
        {.name = "40 is 2040", .date = "20 Dec 40", .age = -5114},
        {.name = "just inside 20 years ahead", .date = "19 Dec 46", .age = -7304},
        {.name = "exactly 20 years ahead falls 80 years back", .date = "20 Dec 46", .age = 29220},
        {.name = "31 Feb rolls to 3 March", .date = "31 Feb 26", .age = 292},
        {.name = "31 Feb rolls to 2 March in a leap year", .date = "31 Feb 24", .age = 1023},
        {.name = "29 Feb on itself", .date = "29 Feb 24", .age = 0,
         .today = year_month_day{year{2024}, February, day{29}}},
        {.name = "new century from early in a century", .date = "31 Dec 99", .age = 1,
         .today = year_month_day{year{2000}, January, day{1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto field = dateField(c.date);
        EXPECT_EQ(messageAge(field, c.today), c.age);
    }
}

TEST(MessageAge, ZeroBytesCountAsBlank) {
    const std::array<std::uint8_t, 20> zeros{};
    EXPECT_EQ(messageAge(zeros, kToday), 600);
}

}  // namespace
}  // namespace pakmeld::ops
