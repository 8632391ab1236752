// What the host's clock says of the tick a recording was given (--tick). A
// tick that is not the instrument's time unit scales every duration, charge
// and sample rate without any other sign; the clock fit measures the unit
// against this machine's clock, and an oscillator is off by some hundred ppm
// at most, so a fit that is off by far more says the tick is wrong.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "host_clock.hpp"

namespace record {

// Beyond this the tick and the unit the clock measures disagree: a hundred
// times any oscillator's error, and far above what a busy host's late
// arrivals can make of a few seconds' fit.
constexpr double kTickTolerance = 0.01;
// Before the fit is believed it must rest on this many windows (a second of
// device time each) and span this many seconds of this machine's clock: a
// tick ten times too large gives ten windows a second, and the fit of a
// fraction of a second is off by the jitter of its arrivals, enough to move
// the third digit of the tick it suggests.
constexpr std::size_t kTickWindows = 3;
constexpr double kTickHostSeconds = 5;

struct TickCheck {
    double given = 0;     // seconds per unit the recording was given
    double implied = 0;   // the unit as this machine's clock measures it
    bool wrong = false;   // they differ by more than kTickTolerance
    std::string message;  // what to tell the user when wrong, "" otherwise
};

// The check of tick against the fit (of windows of one second of device
// time, as HostClock's); none while the fit rests on less than kTickWindows
// and kTickHostSeconds.
std::optional<TickCheck> checkTick(double tick, const ClockFigures &fit);

// A tick as --tick takes it: plain decimal notation, no exponent ("0.00001").
std::string tickText(double seconds);

}  // namespace record
