"""Measured blocks: the figures of what a piece of code made the board draw.

    with dev.measure() as m:
        board.sleep()
        m.mark("radio on")
        board.transmit()
    m.check(mean_below=5e-6)                          # amperes
    m.segment("radio on").check(charge_below=40e-6)   # coulombs

A block takes exactly the samples that arrive between its entry and its exit
(the device streaming meanwhile; the block starts it if it was not, and stops
it again). While any block of a device is open, one thread reads the device
and adds each read to the figures of every open block, so blocks may nest (a
whole test and the blocks inside it) and memory stays flat however long a block
lasts; keep=True also keeps the samples as columns.

Figures are in SI units (A, C, s, J, W), as check() takes its limits, and
their names say which: mean_A, charge_C, duration_s, the names of figures()
and of the pytest plugin's report. The columns are the device's, in µA as
everywhere in the package.
"""

from __future__ import annotations

import bisect
import collections
import contextlib
import math
import numbers
import re
import threading
import time
from array import array
from typing import (TYPE_CHECKING, Callable, Deque, Dict, Iterator, List, Literal, Optional,
                    Sequence, Tuple, Union)

from . import _format as fmt
from ._deprecated import renamed
from ._stream import Columns, Stepper, Stream, Wait
from .errors import ArgumentError, DeviceClosedError, NoSamplesError, QueltaError
from .status import Status

if TYPE_CHECKING:
    from .device import Device

_watchers: List[Callable[[Measure], object]] = []
_watchers_lock = threading.Lock()


@contextlib.contextmanager
def watching(callback: Callable[[Measure], object]) -> Iterator[None]:
    """Calls callback(block) for every measured block that ends while the
    with-statement runs, in any thread, once its figures are final (also for
    a block that then fails for lost samples). The pytest plugin reports the
    blocks of each test this way."""
    with _watchers_lock:
        _watchers.append(callback)
    try:
        yield
    finally:
        with _watchers_lock:
            _watchers.remove(callback)


class Tally:
    """Min, sum and max of currents over pairs, accumulated as they come, and
    the gaps in their times (places where a time is not the previous + 1).
    There is one pair per device time unit, so sum / pairs is the
    time-weighted mean, as quelta-record takes it. In the columns' units (µA,
    device time units): Segment turns them into SI figures."""

    def __init__(self) -> None:
        self.pairs = 0
        self.gaps = 0
        self.missing = 0  # device time units skipped at the gaps
        self.first = self.last = 0.0
        self.sum = 0.0
        self.min = math.inf
        self.max = -math.inf
        self.min_at = self.max_at = 0.0  # device times of the first min and max

    def add(self, times: Sequence[float], currents: Sequence[float]) -> None:
        if not times:
            return
        if self.pairs == 0:
            self.first = times[0]
            previous = times[0] - 1
        else:
            previous = self.last
        for t in times:
            if t != previous + 1:
                self.gaps += 1
                if t > previous + 1:
                    self.missing += int(t - previous - 1)
            previous = t
        self.last = times[-1]
        self.pairs += len(times)
        self.sum += math.fsum(currents)
        low, high = min(currents), max(currents)
        if low < self.min:
            self.min, self.min_at = low, times[currents.index(low)]
        if high > self.max:
            self.max, self.max_at = high, times[currents.index(high)]

    def span(self) -> float:
        """Device time units from the first pair to the last, both included."""
        return self.last - self.first + 1 if self.pairs else 0


def text(value: float, unit: str, digits: int = 4) -> str:
    """A figure in SI units as quelta-record prints it, with the prefix its
    magnitude chooses: text(5.21e-6, "A") is "5.210 µA", text(2.0, "s") "2.000 s"."""
    return fmt.seconds(value, digits) if unit == "s" else fmt.si(value, unit, digits)


def _limit(name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value):
        raise ArgumentError(f"{name} must be a number, not {value!r}")
    return float(value)


def _against(figure: float, limit: float, unit: str, word: str) -> tuple:
    """The figure and the limit as text, with the digits that tell them apart
    (up to 6), and how they compare: word ("above", "below"), or "at" where
    no digits do."""
    for digits in range(3, 7):
        a, b = text(figure, unit, digits), text(limit, unit, digits)
        if a != b:
            return a, word, b
    return text(figure, unit, 3), "at", text(limit, unit, 3)


# The checks of check(): keyword -> (figure, what the message calls it, unit,
# the side it must stay on). A figure at its limit fails either way.
CHECKS = {
    "mean_below": ("mean_A", "mean current", "A", "below"),
    "mean_above": ("mean_A", "mean current", "A", "above"),
    "max_below": ("max_A", "max current", "A", "below"),
    "min_above": ("min_A", "min current", "A", "above"),
    "charge_below": ("charge_C", "charge", "C", "below"),
    "charge_above": ("charge_C", "charge", "C", "above"),
    "energy_below": ("energy_J", "energy", "J", "below"),
    "power_below": ("mean_power_W", "mean power", "W", "below"),
    "duration_below": ("duration_s", "duration", "s", "below"),
    "duration_above": ("duration_s", "duration", "s", "above"),
}
# p99_below=0.005: the 99th percentile of the current below 5 mA; p99_9_below
# for 99.9.
_PERCENTILE = re.compile(r"p(\d{1,2})(?:_(\d+))?_below")

# The figures a baseline comparison looks at unless told which.
BASELINE_FIGURES = ("mean_A", "max_A", "charge_C", "energy_J")


class Baselines:
    """Where check(baseline=True) finds the figures of an earlier run: the
    pytest plugin sets one (--quelta-baseline) for its session."""

    def __init__(self, lookup: Callable[[Segment], Optional[Dict[str, object]]],
                 missing_fails: bool = False, source: str = "the baseline") -> None:
        self.lookup = lookup
        self.missing_fails = missing_fails
        self.source = source


baselines: Optional[Baselines] = None


def _ordinal(p: float) -> str:
    if p != int(p):
        return f"{p:g}th"
    n = int(p)
    suffix = "th" if 10 <= n % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"{n}{suffix}"


class Segment:
    """The figures of a stretch of a measured block: the part of a block
    between two marks (or its whole), accumulated as the samples come.

    name; samples (instrument samples taken), lost (samples the library
    overwrote before they were read), pairs and gaps; duration_units (device
    time units covered) and duration_s (those units times the device's tick);
    start_units, the device time it begins at (a mark's place, else its first
    pair's time); mean_A, min_A and max_A, the current in A (None without
    samples), and max_at_s, how long after the block's start the max came;
    charge_C; energy_J and mean_power_W when the supply voltage is known
    (supply, in V). checks lists the outcome of each check made, for reports.
    The former names (units, seconds, mean, min, max, charge, energy,
    mean_power) still work for a release, with a DeprecationWarning."""

    def __init__(self, name: Optional[str], tick: float, supply: Optional[float],
                 block: Optional[Measure] = None) -> None:
        self.name = name
        self.tick = tick
        self.supply = supply
        self.samples = 0
        self.lost = 0
        self.checks: List[Dict[str, object]] = []
        self.start_units: Optional[float] = None
        self._block = block
        self._tally = Tally()
        self._first_index = 0  # into the block's kept columns
        self._end_index: Optional[int] = None

    def __repr__(self) -> str:
        mean = "no samples" if self.mean_A is None else f"mean {text(self.mean_A, 'A')}"
        return f"<quelta segment {self.name!r}: {text(self.duration_s, 's')}, {mean}>"

    @property
    def pairs(self) -> int:
        return self._tally.pairs

    @property
    def gaps(self) -> int:
        return self._tally.gaps

    @property
    def duration_units(self) -> int:
        return int(self._tally.span())

    @property
    def duration_s(self) -> float:
        return self.duration_units * self.tick

    @property
    def mean_A(self) -> Optional[float]:
        t = self._tally
        return t.sum / t.pairs * 1e-6 if t.pairs else None

    @property
    def min_A(self) -> Optional[float]:
        return self._tally.min * 1e-6 if self._tally.pairs else None

    @property
    def max_A(self) -> Optional[float]:
        return self._tally.max * 1e-6 if self._tally.pairs else None

    @property
    def max_at_s(self) -> Optional[float]:
        return self._since_start(self._tally.max_at) if self._tally.pairs else None

    @property
    def charge_C(self) -> float:
        return self._tally.sum * self.tick * 1e-6

    @property
    def energy_J(self) -> Optional[float]:
        return None if self.supply is None else self.charge_C * self.supply

    @property
    def mean_power_W(self) -> Optional[float]:
        mean = self.mean_A
        return None if self.supply is None or mean is None else mean * self.supply

    # The names before the figures carried their units.
    units = renamed("duration_units")
    seconds = renamed("duration_s")
    mean = renamed("mean_A")
    min = renamed("min_A")
    max = renamed("max_A")
    charge = renamed("charge_C")
    energy = renamed("energy_J")
    mean_power = renamed("mean_power_W")

    def figures(self) -> Dict[str, Union[int, float, None]]:
        """The figures as a dict of SI names (as the plugin's report has them):
        duration_s, duration_units, samples, lost, mean_A, min_A, max_A,
        charge_C, and energy_J and mean_power_W when the supply is known."""
        names = ["duration_s", "duration_units", "samples", "lost", "mean_A", "min_A", "max_A",
                 "charge_C"]
        if self.supply is not None:
            names += ["energy_J", "mean_power_W"]
        return {name: getattr(self, name) for name in names}

    def _since_start(self, device_time: float) -> float:
        block = self._block or self
        start = block._tally.first if block._tally.pairs else device_time
        return (device_time - start) * self.tick

    def _what(self) -> str:
        block = self._block
        head = f"{block.name}: " if block is not None and block.name else ""
        return head + ("" if self.name is None else f"segment {self.name!r}: ")

    def percentile_A(self, p: float) -> Optional[float]:
        """The current that p % of the pairs (of device time) stay at or below,
        in A (nearest rank); needs the block's samples: measure(keep=True)."""
        if isinstance(p, bool) or not isinstance(p, numbers.Real) or not 0 < p < 100:
            raise ArgumentError(f"a percentile is above 0 and below 100, not {p!r}")
        values = self._currents()
        if not values:
            return None
        ordered = sorted(values)
        rank = max(1, math.ceil(p / 100 * len(ordered)))
        return ordered[rank - 1] * 1e-6

    def _currents(self) -> Sequence[float]:
        block = self._block if self._block is not None else self
        columns = getattr(block, "columns", None)
        if columns is None:
            raise ArgumentError("percentiles need the block's samples: measure(keep=True)")
        end = len(columns.currents) if self._end_index is None else self._end_index
        return columns.currents[self._first_index:end]

    def check(self, *, baseline: bool = False,
              tolerance: Union[float, Dict[str, float]] = 0.1,
              **limits: float) -> None:
        """Raises AssertionError when a figure is on the wrong side of its
        limit (or at it), naming the block, the segment, the figure, its span
        and the limit (and when a peak came):
        "mean current 5.21 µA over 2.000 s is above the limit 5.00 µA".

        Limits in SI units (A, C, J, W, s), any subset: mean_below,
        mean_above, max_below, min_above, charge_below, charge_above,
        energy_below and power_below (with a supply), duration_below,
        duration_above, and pNN_below for a percentile of the current
        (p99_below, p99_9_below for 99.9; needs keep=True). baseline=True
        compares the figures with those of an earlier run (the plugin's
        --quelta-baseline): each may move by tolerance (a fraction, 0.1 is
        10 %, or a dict of them by figure name, which then says which figures
        to compare; else mean_A, max_A, charge_C and energy_J)."""
        __tracebackhide__ = True  # pytest shows the caller's line
        wanted = []
        for key, value in limits.items():
            m = _PERCENTILE.fullmatch(key)
            if key in CHECKS:
                wanted.append((key, CHECKS[key], _limit(key, value), None))
            elif m:
                p = float(m.group(1) + ("." + m.group(2) if m.group(2) else ""))
                figure = ("percentile", f"{_ordinal(p)} percentile current", "A", "below")
                wanted.append((key, figure, _limit(key, value), p))
            else:
                raise ArgumentError(
                    f"check() takes no {key!r}: the limits are {', '.join(CHECKS)} and pNN_below "
                    "(p99_below=0.005)")
        if not wanted and not baseline:
            raise ArgumentError(f"check() needs a limit ({', '.join(CHECKS)}, pNN_below) or "
                                "baseline=True")
        over = f"over {text(self.duration_s, 's')}"
        if not self.pairs:
            raise AssertionError(f"{self._what()}no samples {over}, so nothing to check")
        failed = []
        for key, (attr, what, unit, side), limit, p in wanted:
            if attr in ("energy_J", "mean_power_W") and self.supply is None:
                raise ArgumentError(f"{key} needs the supply voltage: Device(..., supply=V), "
                                    "m.supply = V, or pytest --quelta-supply V")
            figure = self.percentile_A(p) if p is not None else getattr(self, attr)
            ok = figure < limit if side == "below" else figure > limit
            self.checks.append({"check": key, "figure": attr if p is None else key[:-6] + "_A",
                                "value": figure, "limit": limit,
                                "verdict": "pass" if ok else "fail"})
            if ok:
                continue
            shown, how, bound = _against(figure, limit, unit, "above" if side == "below" else
                                         "below")
            span = "" if attr == "duration_s" else f" {over}"
            message = f"{what} {shown}{span} is {how} the limit {bound}"
            if attr in ("max_A", "min_A"):
                at = self._tally.max_at if attr == "max_A" else self._tally.min_at
                message += f", at {text(self._since_start(at), 's')} into the block"
            failed.append(message)
        if baseline:
            failed += self._against_baseline(tolerance, over)
        if failed:
            raise AssertionError(self._what() + "; ".join(failed))

    def _against_baseline(self, tolerance: Union[float, Dict[str, float]],
                          over: str) -> List[str]:
        if baselines is None:
            raise ArgumentError("check(baseline=True) needs a baseline: pytest --quelta-baseline "
                                "FILE.json (a --quelta-report of an earlier run)")
        if isinstance(tolerance, dict):
            tolerances = {k: _limit(f"tolerance[{k!r}]", v) for k, v in tolerance.items()}
        else:
            tolerances = {k: _limit("tolerance", tolerance) for k in BASELINE_FIGURES}
        earlier = baselines.lookup(self)
        if earlier is None:
            self.checks.append({"check": "baseline", "verdict": "missing"})
            if baselines.missing_fails:
                return [f"no entry in {baselines.source} to compare with"]
            return []
        units = {"mean_A": "A", "max_A": "A", "min_A": "A", "charge_C": "C", "energy_J": "J",
                 "mean_power_W": "W", "duration_s": "s"}
        names = {"mean_A": "mean current", "max_A": "max current", "min_A": "min current",
                 "charge_C": "charge", "energy_J": "energy", "mean_power_W": "mean power",
                 "duration_s": "duration"}
        failed = []
        for figure, tol in tolerances.items():
            now, then = self.figures().get(figure), earlier.get(figure)
            if not isinstance(now, (int, float)) or not isinstance(then, (int, float)):
                if isinstance(tolerance, dict):
                    raise ArgumentError(f"tolerance names {figure!r}, which is no figure of "
                                        "both runs")
                continue
            change = (now - then) / abs(then) if then else (0.0 if now == then else math.inf)
            ok = abs(change) <= tol
            self.checks.append({"check": "baseline", "figure": figure, "value": now,
                                "baseline": then, "change": change, "tolerance": tol,
                                "verdict": "pass" if ok else "fail"})
            if not ok:
                unit = units.get(figure, "")
                failed.append(
                    f"{names.get(figure, figure)} {text(now, unit)} {over} moved {change:+.1%} "
                    f"from the baseline's {text(then, unit)} (tolerance {tol:.0%})")
        return failed

    def _add(self, times: Sequence[float], currents: Sequence[float]) -> None:
        if self.start_units is None and times:
            self.start_units = times[0]
        self._tally.add(times, currents)


class Measure(Segment):
    """A measured block (Device.measure()): its figures are those of Segment,
    over the whole block, final once the block has ended.

    mark(name) cuts the block into segments at the stream's position when it
    is called; segments lists them in order, the part before the first mark as
    "start" (left out when it took no samples). keep=True keeps the block's
    samples as columns (Columns of array('d'), µA). A sample lost or an unplug
    inside the block fails it when it ends (the figures would miss samples),
    unless accept_loss=True: then ended_by holds the exception that ended the
    stream, if any. The block's reader takes the samples: what read(),
    samples() and the like take from the device inside it is not counted."""

    def __init__(self, device: Device, stream: Stream, name: Optional[str] = None,
                 keep: bool = False, accept_loss: bool = False) -> None:
        super().__init__(name, device.tick, device.supply)
        self._block = None
        self.device = device
        self.accept_loss = bool(accept_loss)
        self.ended_by: Optional[QueltaError] = None
        self.columns: Optional[Columns] = None
        self._stream = stream
        self._keep = bool(keep)
        self._segments: List[Segment] = []
        self._open = False
        self._done = False
        self._marks: Status  # the status at the current segment's start, from _begin()
        self._pending: List[Tuple[float, str]] = []  # marks at device times not reached yet
        self.burst_lists: List[Bursts] = []  # what bursts() found, for reports
        self.report_name: Optional[str] = None  # the plugin's label ("block 2")

    def __repr__(self) -> str:
        state = "open" if self._open else ("ended" if self._done else "not entered")
        return f"<quelta.Measure {self.name or 'block'} of {self.device.path}, {state}>"

    @property
    def supply(self) -> Optional[float]:
        return self._supply

    @supply.setter
    def supply(self, volts: Optional[float]) -> None:
        self._supply = volts
        for s in getattr(self, "_segments", ()):
            s.supply = volts

    @property
    def segments(self) -> List[Segment]:
        """The segments in order: "start" (from the entry to the first mark,
        listed also when it took no samples) and one per mark."""
        return list(self._segments)

    def segment(self, name: str) -> Segment:
        """The segment of that name (the last one, when several have it)."""
        for s in reversed(self._segments):
            if s.name == name:
                return s
        names = ", ".join(repr(s.name) for s in self.segments)
        raise KeyError(f"no segment {name!r} in this block (it has {names})")

    def _what(self) -> str:
        return f"{self.name}: " if self.name else ""

    def __enter__(self) -> Measure:
        if self._open or self._done:
            raise QueltaError("a measured block is entered once; call measure() again",
                              self.device.path)
        if self._keep:
            self.columns = Columns(array("d"), array("d"))
        self._segments = [Segment("start", self.tick, self.supply, self)]
        self._pending = []
        _pump(self.device, self._stream).attach(self)
        self._open = True
        return self

    def mark(self, name: str) -> None:
        """Ends the current segment and begins one of this name at the device
        time of this instant on the host: the library's arrival stamps tie the
        two clocks (to well within 1 ms on a USB serial line), and the pairs
        of samples that arrive later are split at that time. Before the first
        stamp of the run, at the stream's position now."""
        if not self._open:
            raise QueltaError("mark() is for inside the measured block", self.device.path)
        _pump(self.device, self._stream).cut(self, str(name), time.monotonic_ns())

    def __exit__(self, exc_type: object, exc: object, tb: object) -> Literal[False]:
        __tracebackhide__ = True
        error = _pump(self.device, self._stream).detach(self)
        self._open = False
        self._done = True
        if error is not None:
            self.ended_by = error
        with _watchers_lock:
            watchers = list(_watchers)
        for w in watchers:
            w(self)
        if exc_type is not None:
            return False
        if error is not None and not (self.accept_loss and isinstance(error, NoSamplesError)):
            raise error
        if self.lost and not self.accept_loss:
            raise AssertionError(
                f"{self._what()}{self.lost} samples of {self.device.path} were lost inside the "
                "measured block (the reader fell more than the library's ring behind), so its "
                "figures miss them; measure(accept_loss=True) accepts that"
            )
        return False

    def bursts(self, above: float, min_gap: float = 0.0) -> Bursts:
        """The bursts of the block, from its samples (measure(keep=True)):
        each stretch whose pairs draw more than `above` amperes, stretches
        closer than `min_gap` seconds counting as one, with its figures over
        the pairs from its first to its last above the threshold (start_units
        and max_at_s, duration_s, max_A, charge_C, energy_J with a supply).
        The list's check() applies limits to each burst."""
        threshold = _limit("above", above) * 1e6
        gap = _limit("min_gap", min_gap) / self.tick
        if self.columns is None:
            raise ArgumentError("bursts() needs the block's samples: measure(keep=True)")
        times, currents = self.columns
        spans = []
        first = last = -1
        for i, c in enumerate(currents):
            if c <= threshold:
                continue
            if first >= 0 and times[i] - times[last] - 1 >= gap:
                spans.append((first, last))
                first = -1
            if first < 0:
                first = i
            last = i
        if first >= 0:
            spans.append((first, last))
        found = Bursts()
        found.above_A, found.min_gap_s = threshold * 1e-6, float(min_gap)
        for n, (a, b) in enumerate(spans, 1):
            burst = Segment(f"burst {n}", self.tick, self.supply, self)
            burst._add(times[a:b + 1], currents[a:b + 1])
            burst._first_index, burst._end_index = a, b + 1
            found.append(burst)
        self.burst_lists.append(found)
        return found

    # Called by the pump with its lock held.
    def _begin(self, status: Status) -> None:
        self._marks = status

    def _take(self, times: Sequence[float], currents: Sequence[float], status: Status) -> None:
        while self._pending and times and times[-1] >= self._pending[0][0]:
            at, name = self._pending.pop(0)
            k = bisect.bisect_left(times, at)
            self._add(times[:k], currents[:k])
            self._cut(status, name, at)
            times, currents = times[k:], currents[k:]
        self._add(times, currents)

    def _add(self, times: Sequence[float], currents: Sequence[float]) -> None:
        if not times:
            return
        if self.start_units is None:
            self.start_units = times[0]
        self._tally.add(times, currents)
        self._segments[-1]._add(times, currents)
        if self.columns is not None:  # keep=True
            self.columns.times.extend(times)
            self.columns.currents.extend(currents)

    def _mark(self, status: Status, name: str, at: Optional[float]) -> None:
        """A mark at device time `at` (None: here): cut now when the pairs
        taken reach it already, else when they do."""
        if self._pending:
            at = max(at or 0.0, self._pending[-1][0])
        elif at is None or (self._tally.pairs and at <= self._tally.last):
            self._cut(status, name, None)
            return
        self._pending.append((at, name))

    def _cut(self, status: Status, next_name: Optional[str], at: Optional[float] = None) -> None:
        """Closes the current segment at status; opens next_name unless None."""
        segment, begun = self._segments[-1], self._marks
        segment.samples = status.handed_out - begun.handed_out
        segment.lost = status.lost - begun.lost
        self.samples += segment.samples
        self.lost += segment.lost
        self._marks = status
        kept = len(self.columns.times) if self.columns is not None else 0
        segment._end_index = kept
        if next_name is not None:
            nxt = Segment(next_name, self.tick, self.supply, self)
            nxt.start_units = at
            nxt._first_index = kept
            self._segments.append(nxt)

    def _end(self, status: Status) -> None:
        """The block's exit: marks whose time no pair reached yet begin
        segments that end there, empty."""
        for at, name in self._pending:
            self._cut(status, name, at)
        self._pending = []
        self._cut(status, None)


class Bursts(List[Segment]):
    """The bursts of a block (Measure.bursts()), each a Segment named
    "burst N"; check() checks each of them and fails naming every burst over
    its limits and when it began."""

    above_A = 0.0
    min_gap_s = 0.0

    def check(self, **limits: float) -> None:
        """check() of each burst (charge_below=..., max_below=...,
        duration_below=..., energy_below=... and the rest of Segment.check)."""
        __tracebackhide__ = True
        failed = []
        for burst in self:
            try:
                burst.check(**limits)
            except AssertionError as e:
                at = burst._since_start(burst._tally.first)
                failed.append(f"{burst.name} at {text(at, 's')}: "
                              + str(e).split(f"{burst.name!r}: ", 1)[-1])
        if failed:
            block = self[0]._block if self else None
            head = f"{block.name}: " if block is not None and block.name else ""
            raise AssertionError(head + "; ".join(failed))


class HostClock:
    """Device time at a host instant, from the library's arrival stamps: a
    read is stamped when it returns, after its last sample was sent, so the
    stamp with the least delay in a recent window (host time less device
    time) ties the two clocks best. Drift is a few ppm, so a window of the
    last 64 stamps holds it to well under a microsecond."""

    def __init__(self, tick: float) -> None:
        self.tick_ns = tick * 1e9
        self.offsets: Deque[float] = collections.deque(maxlen=64)  # host ns - device ns
        self.seen = 0

    def add(self, status: Status) -> None:
        if status.stamps and status.stamps != self.seen:
            self.seen = status.stamps
            self.offsets.append(status.stamp_monotonic_ns - status.stamp_device_time * self.tick_ns)

    def device_time(self, host_ns: int) -> Optional[float]:
        """The device time (whole units) of time.monotonic_ns() host_ns; None
        before the first stamp."""
        if not self.offsets:
            return None
        return float(math.floor((host_ns - min(self.offsets)) / self.tick_ns))


def _pump(device: Device, stream: Stream) -> _Pump:
    with _pumps_lock:
        if stream.blocks_reader is None:
            stream.blocks_reader = _Pump(device, stream)
        return stream.blocks_reader


_pumps_lock = threading.Lock()


class _Pump:
    """Reads one device for its open blocks: a thread runs while any is open,
    and hands each read to all of them. Every read goes through the lock, also
    those of an entry, a mark and an exit, so that each block and segment gets
    exactly the samples between its two ends."""

    def __init__(self, device: Device, stream: Stream) -> None:
        self.device = device
        self.stream = stream
        self.lock = threading.Lock()
        self.blocks: List[Measure] = []
        self.stepper: Optional[Stepper] = None
        self.error: Optional[QueltaError] = None
        self.thread: Optional[threading.Thread] = None
        self.stop = threading.Event()
        self.last_status: Optional[Status] = None
        self.clock = HostClock(device.tick)

    def attach(self, block: Measure) -> None:
        dev = self.device
        with self.lock:
            if not self.blocks:
                self.error = None
                self.clock = HostClock(dev.tick)  # a start sets the device's clock anew
                stepper = Stepper(dev, self.stream, None, time.monotonic, quiet=True)
                self.stepper = stepper.__enter__()
                try:
                    self.stream.skip()  # what came before the block is not its
                    status = self._status()
                except BaseException:
                    stepper.__exit__(None, None, None)
                    raise
                self.stop = threading.Event()
                self.thread = threading.Thread(
                    target=self._run, args=(self.stop,), name=f"quelta measure {dev.path}",
                    daemon=True)
                self.thread.start()
            else:
                self._take()
                status = self._status()
            block._begin(status)
            self.blocks.append(block)

    def cut(self, block: Measure, name: str, host_ns: int) -> None:
        with self.lock:
            self._take()
            status = self._status()
            block._mark(status, name, self.clock.device_time(host_ns))

    def detach(self, block: Measure) -> Optional[QueltaError]:
        """Ends the block with what is stored now; the error that ended the
        stream meanwhile, if any."""
        thread = None
        with self.lock:
            self._take()
            block._end(self._status())
            self.blocks.remove(block)
            error = self.error
            if not self.blocks:
                self.stop.set()
                thread = self.thread
                self.thread = None
                stepper, self.stepper = self.stepper, None
                if stepper is not None:
                    stepper.__exit__(None, None, None)
        if thread is not None:
            thread.join()
        return error

    def _status(self) -> Status:
        """The device's status now; once it is closed, the last one taken."""
        try:
            self.last_status = self.device.status
        except DeviceClosedError:
            if self.last_status is None:
                raise
        self.clock.add(self.last_status)
        return self.last_status

    def _take(self) -> Union[Columns, Wait, None]:
        """One read for every open block; the stepper's step, or None once the
        stream has ended (self.error says why)."""
        if self.error is not None or self.stepper is None:
            return None
        try:
            step = self.stepper.step()
        except QueltaError as e:
            self.error = e
            return None
        if step is None:
            self.error = DeviceClosedError(
                f"{self.device.path} was closed inside a measured block", self.device.path)
            return None
        if isinstance(step, Columns):
            status = self._status()
            for b in self.blocks:
                b._take(step.times, step.currents, status)
        return step

    def _run(self, stop: threading.Event) -> None:
        while not stop.is_set():
            with self.lock:
                if stop.is_set():
                    break
                step = self._take()
            if step is None:
                break
            if not isinstance(step, Columns) and not self.stream.wait(step):
                break
