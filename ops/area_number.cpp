/*
 * Tells whether two area numbers match and reads the leading number of their six bytes, which
 * unequal ones may share.
 */
#include "ops/area_number.h"

#include <string_view>

#include "ops/leading_number.h"

namespace pakmeld::ops {

bool sameAreaNumber(const AreaNumber& a, const AreaNumber& b) { return a == b; }

double areaNumberValue(const AreaNumber& a) {
    return leadingNumber(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
}

}  // namespace pakmeld::ops
