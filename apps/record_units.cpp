/*
 * Turns measured values into short text with a unit. The formatters pick a scale from the
 * magnitude, divide by it and pass the quotient to the significant-digit rounding, which decides
 * how many decimals to print. No state is kept between calls.
 */
#include "record_units.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace record {

namespace {

// The buffer holds the 309 integer digits of the largest double plus sign, point and decimals; a
// result that does not fit gives "?".
std::string fixed(double value, int decimals) {
    std::array<char, 400> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return "?";
    return std::string(buf.data(), r.ptr);
}

std::string withUnit(double value, Scale s, int digits, bool trim = false) {
    std::string text = significant(value / s.divisor, digits);
    // Trailing zeros dropped on request: 10.00 -> 10, 2.500 -> 2.5.
    if (trim && text.find('.') != std::string::npos) {
        // Without the check for a point, 100 would become 1.
        text.erase(text.find_last_not_of('0') + 1);
        if (text.ends_with('.')) text.pop_back();
    }
    return text + " " + s.unit;
}

}  // namespace

std::string significant(double value, int digits) {
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    // log10(0) is minus infinity, which cannot be converted to int.
    if (value == 0) return "0";
    const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(value))));
    // 603.14 at 4 digits has exponent 2, so 4 - 1 - 2 = 1 decimal; 12000 gives -1, raised to 0,
    // and keeps all its integer digits.
    int decimals = std::max(0, digits - 1 - exponent);
    // Rounding may carry into a new digit (999.96 -> 1000.0): drop a decimal then.
    const double rounded = std::round(value * std::pow(10.0, decimals)) / std::pow(10.0, decimals);
    if (decimals > 0 && std::fabs(rounded) >= std::pow(10.0, exponent + 1)) --decimals;
    return fixed(value, decimals);
}

Scale currentScale(double microamps) {
    const double a = std::fabs(microamps);
    if (a >= 1e6) return {1e6, "A"};
    if (a >= 1e3) return {1e3, "mA"};
    // NaN fails the comparisons above and ends here; infinity has already matched amperes.
    if (a >= 1 || a == 0 || !std::isfinite(a)) return {1, "µA"};
    return {1e-3, "nA"};
}

Scale timeScale(double seconds) {
    const double a = std::fabs(seconds);
    if (a >= 7200) return {3600, "h"};
    if (a >= 120) return {60, "min"};
    if (a >= 1 || a == 0 || !std::isfinite(a)) return {1, "s"};
    if (a >= 1e-3) return {1e-3, "ms"};
    return {1e-6, "µs"};
}

std::string formatCurrent(double microamps, int digits) {
    return withUnit(microamps, currentScale(microamps), digits);
}

std::string formatCharge(double microampSeconds, int digits) {
    // 1809 µA·s is 0.5025 µAh, which is below 1 and so prints as 502.5 nAh.
    const double uAh = microampSeconds / 3600.0;
    const Scale s = currentScale(uAh);
    return significant(uAh / s.divisor, digits) + " " + s.unit + "h";
}

std::string formatSeconds(double seconds, int digits) {
    return withUnit(seconds, timeScale(seconds), digits);
}

std::string formatTick(double seconds) {
    return withUnit(seconds, timeScale(seconds), 6, true);
}

}  // namespace record
