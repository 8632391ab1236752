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

import contextlib
import math
import numbers
import threading
import time
from array import array
from typing import TYPE_CHECKING, Callable, Dict, Iterator, List, Literal, Optional, Sequence, Union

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
        self.min = min(self.min, min(currents))
        self.max = max(self.max, max(currents))

    def span(self) -> float:
        """Device time units from the first pair to the last, both included."""
        return self.last - self.first + 1 if self.pairs else 0


def text(value: float, unit: str, digits: int = 4) -> str:
    """A figure in SI units as quelta-record prints it, with the prefix its
    magnitude chooses: text(5.21e-6, "A") is "5.210 µA", text(2.0, "s") "2.000 s"."""
    return fmt.seconds(value, digits) if unit == "s" else fmt.si(value, unit, digits)


def _limit(name: str, value: Optional[float]) -> Optional[float]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value):
        raise ArgumentError(f"{name} must be a number, not {value!r}")
    return float(value)


def _against(figure: float, limit: float, unit: str) -> tuple:
    """The figure and the limit as text, with the digits that tell them apart
    (up to 6), and how they compare: "above", or "at" where no digits do."""
    for digits in range(3, 7):
        a, b = text(figure, unit, digits), text(limit, unit, digits)
        if a != b:
            return a, "above", b
    return text(figure, unit, 3), "at", text(limit, unit, 3)


class Segment:
    """The figures of a stretch of a measured block: the part of a block
    between two marks (or its whole), accumulated as the samples come.

    name; samples (instrument samples taken), lost (samples the library
    overwrote before they were read), pairs and gaps; duration_units (device
    time units covered) and duration_s (those units times the device's tick);
    mean_A, min_A and max_A, the current in A (None without samples);
    charge_C; energy_J and mean_power_W when the supply voltage is known
    (supply, in V). The former names (units, seconds, mean, min, max, charge,
    energy, mean_power) still work for a release, with a DeprecationWarning."""

    def __init__(self, name: Optional[str], tick: float, supply: Optional[float]) -> None:
        self.name = name
        self.tick = tick
        self.supply = supply
        self.samples = 0
        self.lost = 0
        self._tally = Tally()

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
        """The figures as a dict of SI names (the plugin's JUnit properties
        without their quelta_ prefix): duration_s, duration_units, samples,
        lost, mean_A, min_A, max_A, charge_C, and energy_J and mean_power_W
        when the supply is known."""
        names = ["duration_s", "duration_units", "samples", "lost", "mean_A", "min_A", "max_A",
                 "charge_C"]
        if self.supply is not None:
            names += ["energy_J", "mean_power_W"]
        return {name: getattr(self, name) for name in names}

    def _what(self) -> str:
        return "" if self.name is None else f"segment {self.name!r}: "

    def check(self, *, mean_below: Optional[float] = None, max_below: Optional[float] = None,
              charge_below: Optional[float] = None) -> None:
        """Raises AssertionError when a figure is at or above its limit
        (amperes, coulombs; any subset), with a message that names each:
        "mean current 5.21 µA over 2.000 s is above the limit 5.00 µA"."""
        __tracebackhide__ = True  # pytest shows the caller's line
        limits = (
            ("mean current", self.mean_A, _limit("mean_below", mean_below), "A"),
            ("max current", self.max_A, _limit("max_below", max_below), "A"),
            ("charge", self.charge_C, _limit("charge_below", charge_below), "C"),
        )
        if all(limit is None for _, _, limit, _ in limits):
            raise ArgumentError("check() needs a limit: mean_below, max_below or charge_below")
        over = f"over {text(self.duration_s, 's')}"
        if not self.pairs:
            raise AssertionError(f"{self._what()}no samples {over}, so nothing to check")
        failed = []
        for what, figure, limit, unit in limits:
            if limit is not None and figure is not None and figure >= limit:
                shown, how, bound = _against(figure, limit, unit)
                failed.append(f"{what} {shown} {over} is {how} the limit {bound}")
        if failed:
            raise AssertionError(self._what() + "; ".join(failed))

    def _add(self, times: Sequence[float], currents: Sequence[float]) -> None:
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
        return [s for i, s in enumerate(self._segments) if i or s.pairs or len(self._segments) == 1]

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
        self._segments = [Segment("start", self.tick, self.supply)]
        _pump(self.device, self._stream).attach(self)
        self._open = True
        return self

    def mark(self, name: str) -> None:
        """Ends the current segment at the stream's position now and begins
        one of this name."""
        if not self._open:
            raise QueltaError("mark() is for inside the measured block", self.device.path)
        _pump(self.device, self._stream).cut(self, str(name))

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

    # Called by the pump with its lock held.
    def _begin(self, status: Status) -> None:
        self._marks = status

    def _take(self, times: Sequence[float], currents: Sequence[float]) -> None:
        self._tally.add(times, currents)
        self._segments[-1]._add(times, currents)
        if self.columns is not None:  # keep=True
            self.columns.times.extend(times)
            self.columns.currents.extend(currents)

    def _cut(self, status: Status, next_name: Optional[str]) -> None:
        """Closes the current segment at status; opens next_name unless None."""
        segment, begun = self._segments[-1], self._marks
        segment.samples = status.handed_out - begun.handed_out
        segment.lost = status.lost - begun.lost
        self.samples += segment.samples
        self.lost += segment.lost
        self._marks = status
        if next_name is not None:
            self._segments.append(Segment(next_name, self.tick, self.supply))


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

    def attach(self, block: Measure) -> None:
        dev = self.device
        with self.lock:
            if not self.blocks:
                self.error = None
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

    def cut(self, block: Measure, name: str) -> None:
        with self.lock:
            self._take()
            block._cut(self._status(), name)

    def detach(self, block: Measure) -> Optional[QueltaError]:
        """Ends the block with what is stored now; the error that ended the
        stream meanwhile, if any."""
        thread = None
        with self.lock:
            self._take()
            block._cut(self._status(), None)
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
            for b in self.blocks:
                b._take(step.times, step.currents)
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
