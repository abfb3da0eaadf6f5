/*
 * Reads the text once from left to right, building the magnitude digit by digit and applying the
 * sign last.
 */
#include "ops/leading_number.h"

#include <cmath>
#include <cstddef>

namespace pakmeld::ops {

double leadingNumber(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    double sign = 1.0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') sign = -1.0;
        ++i;
    }
    double value = 0.0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10.0 + (text[i] - '0');
        digits = true;
        ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        double scale = 0.1;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // For "-12.5x" value goes 1, 12, 12.5; the x ends it and the result is -12.5.
            value += (text[i] - '0') * scale;
            scale /= 10.0;
            digits = true;
            ++i;
        }
    }
    // A lone "-" or "." has no digits, and an overlong run of digits reaches infinity.
    if (!digits || !std::isfinite(value)) return 0.0;
    return sign * value;
}

}  // namespace pakmeld::ops
