/*
 * Turns the fit's drift into the length of the unit the instrument counts in and, when that lies
 * too far from the given tick, words the advice. A nullopt means too little evidence, not a tick
 * that passed.
 */
#include "tick_check.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace record {

namespace {

// v to three significant digits, as a number.
double threeDigits(double v) {
    // Precision 2 keeps one digit before the point and two after: 1.0042e-5 becomes 1.00e-05, read
    // back as 1e-5.
    std::array<char, 64> buf{};
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, 2);
    double out = v;
    std::from_chars(buf.data(), r.ptr, out);
    return out;
}

std::string factorText(double f) {
    std::array<char, 64> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), threeDigits(f),
                                 std::chars_format::fixed);
    return std::string(buf.data(), r.ptr);
}

}  // namespace

std::string tickText(double seconds) {
    // Fixed notation writes out every leading zero, over 300 characters for the smallest doubles.
    std::array<char, 400> buf{};
    const auto r =
        std::to_chars(buf.data(), buf.data() + buf.size(), seconds, std::chars_format::fixed);
    return std::string(buf.data(), r.ptr);
}

std::optional<TickCheck> checkTick(double tick, const ClockFigures &fit) {
    if (fit.windows < kTickWindows || !(tick > 0)) return std::nullopt;
    // The instrument's clock runs (1 + drift) times fast at this tick: the
    // unit it counts is that much shorter.
    const double rate = 1 + fit.driftPpm * 1e-6;
    if (!(rate > 0) || !std::isfinite(rate)) return std::nullopt;
    // Windows count device seconds at the given tick; dividing by the rate gives host seconds. At
    // rate 10, 30 windows are only 3 s.
    if (static_cast<double>(fit.windows) / rate < kTickHostSeconds) return std::nullopt;
    TickCheck c;
    c.given = tick;
    c.implied = tick / rate;
    c.wrong = std::abs(rate - 1) > kTickTolerance;
    if (!c.wrong) return c;
    const std::string suggested = tickText(threeDigits(c.implied));
    // Below 1 the rate is inverted, so 0.1 reads as 10 times too small.
    c.message =
        "--tick " + tickText(tick) +
        " does not fit this machine's clock, which measures the instrument's time unit as " +
        suggested + " s: every duration and charge is " +
        (rate > 1 ? factorText(rate) + " times too large"
                  : factorText(1 / rate) + " times too small") +
        "; give --tick " + suggested;
    return c;
}

}  // namespace record
