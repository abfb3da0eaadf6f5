// The age in days of a message, from the date text of its header.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace pakmeld::ops {

// `date` is the 20-byte date field, "dd Mmm yy hh:mm:ss". The age is the number
// of calendar days from the message's date to `today`: positive in the past,
// negative in the future, clamped to the 16-bit signed range. A date whose day
// and year both read as 0 (a blank date) is 600 days old. A month text other
// than "Jan" to "Dec" (exact case) is January; a day past the end of its month
// rolls over into the next; the two-digit year lies within 80 years before and
// 20 years after today.
std::int16_t messageAge(std::span<const std::uint8_t, 20> date, std::chrono::year_month_day today);

}  // namespace pakmeld::ops
