/*
 * Turns quantities into short readable text in two steps: a scale is chosen from the magnitude,
 * then the value is divided by it and written with a fixed number of significant digits. The
 * public format functions differ mainly in the unit and scale they pass to withUnit. The UTC time
 * stamp at the end stands apart and uses calendar fields instead.
 */
#include "units.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace record {

namespace {

std::string fixed(double value, int decimals) {
    // Room for the largest double, 309 digits before the point, with a sign and some decimals; a
    // result that still does not fit becomes "?".
    std::array<char, 400> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return "?";
    return std::string(buf.data(), r.ptr);
}

std::string withUnit(double value, const Scale &s, int digits, bool trim = false) {
    std::string text = significant(value / s.divisor, digits);
    // Trailing zeros dropped on request: 10.00 -> 10, 2.500 -> 2.5.
    if (trim && text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.ends_with('.')) text.pop_back();
    }
    return text + " " + s.unit;
}

}  // namespace

std::string significant(double value, int digits) {
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    // Zero has no logarithm, so it must leave before the exponent is taken.
    if (value == 0) return "0";
    // The exponent is the place of the leading digit: 603.1 gives 2, so four digits leave 4 - 1 -
    // 2 = 1 decimal. For 12000 the count would be -1 and is held at 0, so digits before the point
    // are never rounded away.
    const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(value))));
    int decimals = std::max(0, digits - 1 - exponent);
    // Rounding may carry into a new digit (999.96 -> 1000.0): drop a decimal then.
    const double rounded = std::round(value * std::pow(10.0, decimals)) / std::pow(10.0, decimals);
    if (decimals > 0 && std::fabs(rounded) >= std::pow(10.0, exponent + 1)) --decimals;
    return fixed(value, decimals);
}

Scale microScale(double micro, const std::string &unit) {
    const double a = std::fabs(micro);
    if (a == 0 || !std::isfinite(a)) return {1, "µ" + unit};
    // Rounding to four digits may carry into the next step (999.96 µA -> 1000 µA):
    // the step is chosen on the value as it will be shown.
    const auto at = [&](double step) { return a >= step * 0.99995; };
    // With the margin, 999.96 µA passes the 1e3 step as 0.99996 mA, which significant then writes
    // as "1.000 mA".
    if (at(1e6)) return {1e6, unit};
    if (at(1e3)) return {1e3, "m" + unit};
    if (at(1)) return {1, "µ" + unit};
    if (at(1e-3)) return {1e-3, "n" + unit};
    if (at(1e-6)) return {1e-6, "p" + unit};
    return {1e-9, "f" + unit};
}

Scale currentScale(double microamps) {
    return microScale(microamps, "A");
}

Scale timeScale(double seconds) {
    const double a = std::fabs(seconds);
    if (a >= 7200) return {3600, "h"};
    if (a >= 120) return {60, "min"};
    if (a >= 1 || a == 0 || !std::isfinite(a)) return {1, "s"};
    if (a >= 1e-3) return {1e-3, "ms"};
    return {1e-6, "µs"};
}

std::string formatMicro(double micro, const std::string &unit, int digits) {
    return withUnit(micro, microScale(micro, unit), digits);
}

std::string formatCurrent(double microamps, int digits) {
    return formatMicro(microamps, "A", digits);
}

std::vector<std::string> formatCurrents(std::span<const double> microamps, int digits) {
    // The search for the smallest non-zero magnitude skips infinities and NaN. If it finds none,
    // reference stays 0 and zeros are shown in µA. For 0, 0.5 and 1200 the result is "0 nA",
    // "500.0 nA" and "1.200 mA".
    double smallest = std::numeric_limits<double>::infinity();
    double reference = 0;
    for (const double v : microamps)
        if (v != 0 && std::isfinite(v) && std::fabs(v) < smallest) {
            smallest = std::fabs(v);
            reference = v;
        }
    std::vector<std::string> out;
    for (const double v : microamps)
        out.push_back(v == 0 ? withUnit(0, currentScale(reference), digits)
                             : formatCurrent(v, digits));
    return out;
}

std::string formatCharge(double microampSeconds, int digits) {
    // Dividing by 3600 turns µA·s into µAh. Each half picks its own prefix: 1809 µA·s is 0.5025
    // µAh, shown as "502.5 nAh (1.809 mC)".
    return formatMicro(microampSeconds / 3600.0, "Ah", digits) + " (" +
           formatMicro(microampSeconds, "C", digits) + ")";
}

std::string formatEnergy(double microjoules, int digits) {
    return formatMicro(microjoules / 3600.0, "Wh", digits) + " (" +
           formatMicro(microjoules, "J", digits) + ")";
}

std::string formatPower(double microwatts, int digits) {
    return formatMicro(microwatts, "W", digits);
}

std::string formatSeconds(double seconds, int digits) {
    return withUnit(seconds, timeScale(seconds), digits);
}

std::string formatTick(double seconds) {
    // Six digits give 10 µs as "10.0000", which trimming cuts to "10".
    return withUnit(seconds, timeScale(seconds), 6, true);
}

std::string formatUtc(std::chrono::system_clock::time_point t) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::array<char, 64> buf{};
    // tm counts years from 1900 and months from 0. The fraction is padded to six places, so 5 µs
    // reads .000005 and not .5.
    std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(us % 1'000'000));
    return buf.data();
}

}  // namespace record
