// The time column of the row outputs (CSV, raw, statistics): device units as
// the instrument counts them, or host time from the device's clock fit.
#pragma once

#include "host_clock.hpp"
#include "plan.hpp"

namespace record {

class TimeColumn {
  public:
    TimeColumn() = default;  // device units
    // clock: the device's, alive as long as the column; unused for device units.
    TimeColumn(TimeBase base, const HostClock *clock) : base_(base), clock_(clock) {}

    // Writes the time of this device time at out (room for kMaxNumberText
    // characters); returns the end.
    char *write(char *out, double device) const;

  private:
    TimeBase base_ = TimeBase::Device;
    const HostClock *clock_ = nullptr;
};

}  // namespace record
