// Area numbers of .INF and .MIX records: the same area when the six bytes are
// equal, ordered by the leading number of the text.
#pragma once

#include "packet/records.h"

namespace pakmeld::ops {

using AreaNumber = packet::TextBytes<6>;

// Byte-for-byte equality, the bytes after the digits included.
bool sameAreaNumber(const AreaNumber& a, const AreaNumber& b);

// The leading decimal number of the text; 0 when it does not begin with one.
double areaNumberValue(const AreaNumber& a);

}  // namespace pakmeld::ops
