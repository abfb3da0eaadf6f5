// The leading decimal number of a text: blanks before it skipped, a sign and a
// fractional part allowed, ended by the first character that cannot continue it
// (a NUL included). A text that does not begin with a number gives 0.
#pragma once

#include <string_view>

namespace pakmeld::ops {

double leadingNumber(std::string_view text);

}  // namespace pakmeld::ops
