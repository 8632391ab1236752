#include "number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace record {

char *formatNumber(char *out, double v) {
    // Device times are whole numbers: write them as integers, never in exponent form.
    if (v == std::trunc(v) && std::fabs(v) < 9.007199254740992e15) {
        return std::to_chars(out, out + kMaxNumberText, static_cast<int64_t>(v)).ptr;
    }
    const auto r = std::to_chars(out, out + kMaxNumberText, v, std::chars_format::fixed);
    if (r.ec == std::errc()) return r.ptr;
    return std::to_chars(out, out + kMaxNumberText, v).ptr;  // nan, inf
}

double roundFigure(double v) {
    if (!std::isfinite(v) || v == 0) return v;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.*g", kFigureDigits, v);
    return std::strtod(buf, nullptr);
}

}  // namespace record
