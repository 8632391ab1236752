"""Numbers for people, as quelta-record prints them: "603.1 µA", "3.000 s"."""

import math


def significant(value, digits):
    """value in fixed notation with `digits` significant digits: 603.1, 3.200, 12000."""
    if not math.isfinite(value):
        return "nan" if math.isnan(value) else ("inf" if value > 0 else "-inf")
    if value == 0:
        return "0"
    exponent = math.floor(math.log10(abs(value)))
    decimals = max(0, digits - 1 - exponent)
    # Rounding may carry into a new digit (999.96 -> 1000.0): drop a decimal then.
    if decimals > 0 and abs(round(value, decimals)) >= 10.0 ** (exponent + 1):
        decimals -= 1
    return f"{value:.{decimals}f}"


def _current_scale(microamps):
    a = abs(microamps)
    if a >= 1e6:
        return 1e6, "A"
    if a >= 1e3:
        return 1e3, "mA"
    if a >= 1 or a == 0 or not math.isfinite(a):
        return 1, "µA"
    return 1e-3, "nA"


def _time_scale(seconds):
    a = abs(seconds)
    if a >= 7200:
        return 3600, "h"
    if a >= 120:
        return 60, "min"
    if a >= 1 or a == 0 or not math.isfinite(a):
        return 1, "s"
    if a >= 1e-3:
        return 1e-3, "ms"
    return 1e-6, "µs"


def current(microamps, digits=4):
    divisor, unit = _current_scale(microamps)
    return f"{significant(microamps / divisor, digits)} {unit}"


def charge(microamp_seconds, digits=4):
    uah = microamp_seconds / 3600.0
    divisor, unit = _current_scale(uah)
    return f"{significant(uah / divisor, digits)} {unit}h"


def seconds(value, digits=4):
    divisor, unit = _time_scale(value)
    return f"{significant(value / divisor, digits)} {unit}"


def tick(value):
    """A device time unit without trailing zeros: "10 µs"."""
    divisor, unit = _time_scale(value)
    text = significant(value / divisor, 6)
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return f"{text} {unit}"
