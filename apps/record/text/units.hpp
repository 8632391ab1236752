// Human-readable numbers for the summary, the status line and the chart. Every
// quantity is scaled by its magnitude to the SI prefix that brings it into
// [1, 1000): "603.1 µA", "-300.0 nA", "502.5 nAh", "6.944 fAh". A zero takes
// the unit of the figures beside it (formatCurrents), never one of its own.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace record {

// value in fixed notation with `digits` significant digits: 603.1, 3.200, 12000.
std::string significant(double value, int digits);

// One step of a unit ladder: value / divisor is shown, followed by unit.
struct Scale {
    double divisor;
    std::string unit;  // e.g. "mA"
};

// The prefix step for a value given in micro-units (µA, µAh, µC, µJ, µW): A,
// mA, µA, nA, pA or fA for |value| >= 1e6, 1e3, 1, 1e-3, 1e-6, else. Zero and
// values that are not finite stay in micro-units.
Scale microScale(double micro, const std::string &unit);
Scale currentScale(double microamps);
Scale timeScale(double seconds);

// A value in micro-units with the prefix its magnitude chooses: formatMicro(2.5e-3, "A") is
// "2.500 nA".
std::string formatMicro(double micro, const std::string &unit, int digits = 4);

// A current given in µA: "603.1 µA", "-300.0 nA".
std::string formatCurrent(double microamps, int digits = 4);
// Currents shown side by side (min, mean, max): each scaled by its magnitude,
// a zero in the unit of the smallest non-zero one beside it.
std::vector<std::string> formatCurrents(std::span<const double> microamps, int digits = 4);

// A charge given in µA·s (µC), as Ah with its prefix and in coulombs:
// "502.5 nAh (1.809 mC)".
std::string formatCharge(double microampSeconds, int digits = 4);
// An energy given in µJ, as Wh with its prefix and in joules: "1.234 mWh (4.442 J)".
std::string formatEnergy(double microjoules, int digits = 4);
// A power given in µW: "1.990 mW".
std::string formatPower(double microwatts, int digits = 4);

// A time in seconds, as µs, ms, s, min or h: "3.000 s".
std::string formatSeconds(double seconds, int digits = 4);

// A moment of the host's wall clock, ISO 8601 UTC with microseconds:
// "2026-12-26T04:30:31.123456Z".
std::string formatUtc(std::chrono::system_clock::time_point t);

// A device time unit, up to 6 significant digits without trailing zeros: "10 µs".
std::string formatTick(double seconds);

}  // namespace record
