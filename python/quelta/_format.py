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


# (from |value|, divisor, prefix) for values in micro-units, largest first, as
# quelta-record scales them; zero and non-finite values stay in micro-units.
_MICRO_STEPS = ((1e6, 1e6, ""), (1e3, 1e3, "m"), (1, 1, "µ"), (1e-3, 1e-3, "n"),
                (1e-6, 1e-6, "p"), (0, 1e-9, "f"))
# (from |value|, divisor, unit), largest first.
_TIME_STEPS = ((7200, 3600, "h"), (120, 60, "min"), (1, 1, "s"), (1e-3, 1e-3, "ms"),
               (0, 1e-6, "µs"))


def _scale(value, steps, base_unit):
    """(divisor, unit) that brings |value| into the range of its step."""
    a = abs(value)
    if a == 0 or not math.isfinite(a):
        return 1, base_unit
    return next((divisor, unit) for low, divisor, unit in steps if a >= low)


def _micro_scale(micro, unit):
    return _scale(micro, [(low, d, prefix + unit) for low, d, prefix in _MICRO_STEPS], "µ" + unit)


def _time_scale(seconds):
    return _scale(seconds, _TIME_STEPS, "s")


def micro(value, unit, digits=4):
    """A value given in micro-units with the prefix its magnitude chooses:
    micro(2.5e-3, "A") is "2.500 nA"."""
    divisor, scaled_unit = _micro_scale(value, unit)
    return f"{significant(value / divisor, digits)} {scaled_unit}"


def current(microamps, digits=4):
    return micro(microamps, "A", digits)


def charge(microamp_seconds, digits=4):
    """As ampere-hours: "502.5 nAh"."""
    return micro(microamp_seconds / 3600.0, "Ah", digits)


def si(value, unit, digits=4):
    """A value in the base unit (A, C, J, W): si(5.21e-6, "A") is "5.210 µA"."""
    return micro(value * 1e6, unit, digits)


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
