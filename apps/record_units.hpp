// Human-readable numbers for the summary, the status line and the chart.
#pragma once

#include <string>

namespace record {

// value in fixed notation with `digits` significant digits: 603.1, 3.200, 12000.
std::string significant(double value, int digits);

// A current given in µA, scaled to nA, µA, mA or A: "603.1 µA", "-300.0 nA".
std::string formatCurrent(double microamps, int digits = 4);

// A charge given in µA·s, as nAh, µAh, mAh or Ah: "502.5 nAh".
std::string formatCharge(double microampSeconds, int digits = 4);

// A time in seconds, as µs, ms, s, min or h: "3.000 s".
std::string formatSeconds(double seconds, int digits = 4);

// A device time unit, up to 6 significant digits without trailing zeros: "10 µs".
std::string formatTick(double seconds);

// One of the unit steps above: the power of 1000 that brings |value| into [1, 1000).
struct Scale {
    double divisor;    // value / divisor is shown
    const char *unit;  // e.g. "mA"
};
Scale currentScale(double microamps);
Scale timeScale(double seconds);

}  // namespace record
