/*
 * Turns a device time into the text of a row's time column: the bare device number, or host time
 * from the clock fit with six decimals. TimeColumn::write() picks the form and falls back to the
 * device number as long as there is no clock or its fit is not known. The host forms share
 * micros() for rounding.
 */
#include "time_column.hpp"

#include <time.h>

#include <cinttypes>
#include <cstdio>

#include "number.hpp"

namespace record {

namespace {

// Whole microseconds, rounded to the nearest, and split into seconds and the
// rest so that a negative time keeps a rest in [0, 10^6).
struct Micros {
    int64_t seconds;
    int64_t micros;
};

Micros micros(int64_t ns) {
    const int64_t us = ns >= 0 ? (ns + 500) / 1000 : -((-ns + 500) / 1000);
    int64_t s = us / 1'000'000;
    int64_t rest = us % 1'000'000;
    // Division truncates toward zero: -1500 µs gives 0 and -1500, which becomes -1 s and 998500
    // µs.
    if (rest < 0) {
        rest += 1'000'000;
        --s;
    }
    return {s, rest};
}

char *seconds(char *out, int64_t ns) {
    // The sign is printed apart because micros() rounds seconds down: -0.5 s would otherwise read
    // -1.500000.
    if (ns < 0) {
        *out++ = '-';
        ns = -ns;
    }
    const Micros m = micros(ns);
    return out + std::snprintf(out, 48, "%" PRId64 ".%06" PRId64, m.seconds, m.micros);
}

char *utc(char *out, int64_t ns) {
    const Micros m = micros(ns);
    const time_t t = static_cast<time_t>(m.seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    return out + std::snprintf(out, 64, "%04d-%02d-%02dT%02d:%02d:%02d.%06" PRId64 "Z",
                               parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                               parts.tm_min, parts.tm_sec, m.micros);
}

}  // namespace

char *TimeColumn::write(char *out, double device) const {
    if (base_ == TimeBase::Device || clock_ == nullptr || !clock_->known())
        return formatNumber(out, device);
    switch (base_) {
        case TimeBase::Utc:
            return utc(out, clock_->realtimeNs(device));
        case TimeBase::Epoch:
            return seconds(out, clock_->realtimeNs(device));
        case TimeBase::Seconds:
            return seconds(out, clock_->sinceStartNs(device));
        case TimeBase::Device:
            break;
    }
    return formatNumber(out, device);
}

}  // namespace record
