"""quelta.Device: one instrument on a serial port."""

from __future__ import annotations

import atexit
import math
import numbers
import os
import time
import weakref
from array import array
from typing import AsyncIterator, Iterator, Optional, Tuple, Union

from . import _library as L
from . import _port
from ._deprecated import renamed
from ._stream import RECORD_WAIT_SAMPLES, Columns, Stream, async_chunks, chunks
from .errors import ArgumentError, NoIdentityError, NoSamplesError, PortError, QueltaError
from .measure import Measure
from .status import Status

__all__ = ["Columns", "Device", "close_all"]

# Pause between looks at the library while waiting for the identity reply.
POLL_INTERVAL = 0.001

_lib = L.loaded()
_open_devices: weakref.WeakSet[Device] = weakref.WeakSet()

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _whole(name: str, value: object, lo: int, hi: int) -> int:
    """value as an int in [lo, hi], else ArgumentError naming the parameter."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ArgumentError(f"{name} must be a whole number {lo} to {hi}, not {value!r}")
    if not lo <= int(value) <= hi:
        raise ArgumentError(f"{name} must be {lo} to {hi}, not {value}")
    return int(value)


def _positive(value: object, what: str) -> float:
    """value as a positive finite float, else ArgumentError: "<what>, not <value>"."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not (
        math.isfinite(value) and float(value) > 0
    ):
        raise ArgumentError(f"{what}, not {value!r}")
    return float(value)


def _seconds(name: str, value: object) -> float:
    """value as positive finite seconds."""
    return _positive(value, f"{name} must be a number of seconds above 0")


def _duration(value: Optional[float]) -> Optional[float]:
    """An iterator's duration: positive finite seconds, or None (no end)."""
    return None if value is None else _seconds("duration", value)


def _volts(value: Optional[float]) -> Optional[float]:
    return None if value is None else _positive(value, "supply must be a voltage above 0")


class Device:
    """An instrument on a serial port, open from construction until close().

    Device(path) opens the port (a /dev/serial/by-id link is followed to the
    device) and asks the instrument to identify itself; it does not wait for
    the answer. Use it as a context manager, or call close(): close() stops the
    sampling, ends the library's reader thread and is safe to call twice.

    identity_timeout: seconds that firmware and start() wait for the identity
    reply. sample_timeout: seconds that samples() and record() wait for the
    first sample after the start, and for each new one after that. tick: the
    seconds of one device time unit (10 us, the simulator's, unless given: give
    your instrument's), for the durations and charges of measure(). supply: the
    voltage the board runs at, for the energy and mean power of measure()
    (None: unknown). Both are attributes that may be changed.

    Methods of one Device may be called from several threads; the calls that
    the library needs one at a time are serialised here. Times are device time
    units (whole numbers carried as floats), currents microamperes (uA).
    """

    # Set once the port is open: a Device whose __init__ failed before has none.
    _stream: Stream

    def __init__(self, path: PathArg, *, identity_timeout: float = 2.0,
                 sample_timeout: float = 3.0, tick: float = 1e-5,
                 supply: Optional[float] = None) -> None:
        if not isinstance(path, (str, bytes, os.PathLike)):
            raise ArgumentError(f"path must be a device path such as /dev/ttyUSB0, not {path!r}")
        self.path: str = os.fsdecode(path)
        self._identity_timeout = _seconds("identity_timeout", identity_timeout)
        sample_timeout = _seconds("sample_timeout", sample_timeout)
        self.tick: float = _seconds("tick", tick)
        self.supply: Optional[float] = _volts(supply)
        self._started = False
        self._type_sent = False
        self._device, self._label = _port.resolve(self.path)
        handle = _port.open_port(self.path, self._device, self._label)
        self._stream = Stream(handle, self.path, self._label, sample_timeout)
        record = self._stream.record
        if record.portName != os.fsencode(self._device) or record.baudRate != L.BAUD_RATE:
            self.close()
            raise QueltaError(
                f"{_lib.path} does not match this binding (its device record has another "
                "layout); use the package from the same checkout as the library",
                self.path,
            )
        _open_devices.add(self)

    def __repr__(self) -> str:
        state = "closed" if self.closed else ("started" if self._started else "open")
        return f"<quelta.Device {self._label} {state}>"

    def __enter__(self) -> Device:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    @property
    def closed(self) -> bool:
        return self._stream.closed

    @property
    def handle(self) -> int:
        """The library's handle (1 to 127); -1 once closed."""
        return self._stream.handle

    @property
    def sample_timeout(self) -> float:
        """The sample_timeout given, in seconds."""
        return self._stream.sample_timeout

    def _refused(self, what: str) -> PortError:
        return PortError(
            f"cannot send the {what} to {self._label}: the port is no longer usable; "
            "reconnect the instrument and open it again",
            self.path,
        )

    def _send(self, result: int, what: str) -> None:
        if result != 0:
            raise self._refused(what)

    def _wait_identity(self) -> None:
        stream = self._stream
        deadline = time.monotonic() + self._identity_timeout
        while stream.state() == L.STATE_AWAIT_IDENTITY:
            stream.check_open()
            if time.monotonic() >= deadline:
                raise NoIdentityError(
                    f"{self._label}: no identity reply within {self._identity_timeout:g} s; "
                    "check that the instrument is connected and powered, that this is its "
                    "port, and that no other program uses it",
                    self.path,
                )
            time.sleep(POLL_INTERVAL)

    @property
    def firmware(self) -> str:
        """The instrument's firmware version text, e.g. "103". Waits up to
        identity_timeout for the identity reply, then raises NoIdentityError."""
        stream = self._stream
        stream.check_open()
        self._wait_identity()
        with stream.lock:
            stream.check_open()
            text = _lib.GetFwVersion(stream.handle)
        return (text or b"").decode("ascii", "replace")

    def configure(self, type: Optional[int] = None, mode: Optional[int] = None,
                  voltage: Optional[int] = None, power: Optional[bool] = None) -> None:
        """Sends the settings given, type before mode (the mode's limit depends
        on the type). type 0 or 1; mode 0 to 3 for type 0, 0 to 2 for type 1;
        voltage 0 to 118 (the instrument's voltage setting, a code the
        instrument maps to its output voltage, not volts); power True or
        False. All are checked before anything is sent."""
        stream = self._stream
        stream.check_open()
        current_type = stream.record.type
        if type is not None:
            type = _whole("type", type, 0, 1)
            current_type = type
        if mode is not None:
            limit = 3 if current_type == 0 else 2
            try:
                mode = _whole("mode", mode, 0, limit)
            except ArgumentError as e:
                raise ArgumentError(f"{e} (type {current_type})", self.path) from None
        if voltage is not None:
            try:
                voltage = _whole("voltage", voltage, 0, 118)
            except ArgumentError as e:
                raise ArgumentError(
                    f"{e} (the instrument's voltage setting: a code 0 to 118 that the instrument "
                    "maps to its output voltage, not volts)", self.path) from None
        if power is not None and not isinstance(power, bool) and power not in (0, 1):
            raise ArgumentError(f"power must be True or False, not {power!r}", self.path)
        with L.command_lock:
            stream.check_open()
            h = stream.handle
            if type is not None:
                self._send(_lib.SetType(h, type), "type setting")
                self._type_sent = True
            if mode is not None:
                self._send(_lib.SetMode(h, mode), "mode setting")
            if voltage is not None:
                self._send(_lib.SetVoltage(h, voltage), "voltage setting")
            if power is not None:
                self._send(_lib.SetPower(h, 1 if power else 0), "power setting")

    @property
    def started(self) -> bool:
        return self._started

    def start(self) -> None:
        """Starts sampling; the counts and sample_count start again from 0.
        Waits for the identity reply first (a start before it would drop it).
        When no type was configured, the current one is sent first: it loads
        the library's filter stages, which the start reply then seeds."""
        stream = self._stream
        stream.check_open()
        self._wait_identity()
        with stream.lock, L.command_lock:
            stream.check_open()
            if not self._type_sent:
                self._send(_lib.SetType(stream.handle, stream.record.type), "type setting")
                self._type_sent = True
            self._send(_lib.StartSample(stream.handle), "start command")
            self._started = True
            stream.new_run()

    def stop(self) -> None:
        """Stops sampling. The samples stored before the stop stay readable
        until the next start; what the instrument still sends is dropped. Does
        nothing when not started."""
        stream = self._stream
        with stream.lock:
            if stream.closed or not self._started:
                return
            self._started = False
            # StopSample stops even when its frame cannot go out; on a line that
            # is gone there is nothing left to stop, so that is no failure.
            if _lib.StopSample(stream.handle) != 0 and not stream.line_gone():
                raise self._refused("stop command")

    @property
    def status(self) -> Status:
        """The stream status now, as a quelta.Status (the library's GetDeviceStatus):
        samples received, handed out, waiting and lost, bytes discarded, whether
        the line is gone."""
        stream = self._stream
        with stream.lock:
            stream.check_open()
            if not stream.fetch_status():
                stream.check_open()
                raise QueltaError(f"{self._label}: the library gave no status", self.path)
            return Status._from_c(stream.status)

    def fileno(self) -> int:
        """A descriptor that polls readable while samples wait to be read or the
        line is gone, for selectors, select and asyncio (add_reader); while an
        iteration runs on the device, once its wake-up budget is met. It belongs
        to the library: never read or close it; it is closed with the Device."""
        stream = self._stream
        with stream.lock:
            stream.check_open()
            fd = _lib.GetReadyFd(stream.handle)
        if fd < 0:
            stream.check_open()
            raise QueltaError(f"{self._label}: the library gave no ready descriptor", self.path)
        return fd

    def close(self) -> None:
        """Stops sampling and closes the port. Safe to call again."""
        stream = getattr(self, "_stream", None)  # None: __init__ failed before the open
        if stream is None:
            return
        with stream.lock:
            if stream.closed:
                return
            handle = stream.handle
            try:
                self.stop()
            finally:
                stream.handle = -1
                _open_devices.discard(self)
                _port.closed(self._device, handle)
                result = _lib.ClosePort(handle)
            if result != handle:
                raise QueltaError(f"closing {self._label} failed (handle {handle})", self.path)

    @property
    def sample_count(self) -> int:
        """Instrument samples handed out since the last start (each becomes one
        or more pairs)."""
        self._stream.check_open()
        return self._stream.read_count.value

    def latest(self) -> Optional[float]:
        """The newest sample's current in uA, also one read() has not handed out
        yet; None before the first sample of a run."""
        self._stream.check_open()
        value = _lib.GetCurrentLast(self._stream.handle)
        return None if math.isnan(value) else value

    def read(self) -> Columns:
        """Everything stored now, as Columns(times, currents) of array('d').

        One pair per device time unit since the previous sample. The pairs are
        copied by the library in batches (GetCurrentBatch) and split into the
        two columns by array slicing, with no Python object per value. Returns
        empty columns when nothing is new. Once the line is gone (unplugged)
        and every pair stored before has been read, raises UnpluggedError."""
        return self._stream.take()

    def samples(self, duration: Optional[float] = None) -> Iterator[Tuple[float, float]]:
        """Iterates over (time, uA) tuples as they arrive, starting the sampling
        if it is not running (and stopping it again when the iteration ends).

        duration: stop this many wall-clock seconds after the first sample;
        None runs until the loop breaks or close() is called from another
        thread. Between reads it blocks in the library (WaitCurrent), using no
        CPU. While it runs the device has a wake-up budget of 64 samples or
        10 ms (SetWakeBudget): the library reads the line and wakes the loop
        once 64 samples wait or 10 ms after the first of them, whichever comes
        first, so no pair is held longer than that; when the last iteration on
        the device ends, it has no budget again (the library's default).
        Raises NoSamplesError when nothing arrives for sample_timeout
        seconds, UnpluggedError (a NoSamplesError) once the line is gone and
        every pair stored before has been handed out."""
        return _pairs(self.chunks(duration))

    def chunks(self, duration: Optional[float] = None) -> Iterator[Columns]:
        """Iterates over Columns(times, currents) as they arrive, one chunk
        (the pairs of one read) per item. Starts the sampling if it is not
        running and stops it again at the end; the wake-up budget, duration,
        sample_timeout, NoSamplesError and UnpluggedError as in samples()."""
        duration = _duration(duration)
        self._stream.check_open()
        return chunks(self, self._stream, duration)

    def async_chunks(self, duration: Optional[float] = None) -> AsyncIterator[Columns]:
        """chunks() for asyncio programs, an async iterator:
        ``async for times, currents in dev.async_chunks(2.0)``.

        It waits on fileno() with the running loop's add_reader, so the loop
        runs other tasks meanwhile; under the wake-up budget of samples() the
        descriptor becomes readable only once the budget is met. Starts the
        sampling if it is not running and stops it again at the end; duration,
        sample_timeout, NoSamplesError and UnpluggedError as in samples(). The
        start waits for the identity reply (up to identity_timeout) in the
        loop's thread."""
        duration = _duration(duration)
        self._stream.check_open()
        return async_chunks(self, self._stream, duration)

    # "Batch" is the library's word for what one GetCurrentBatch copies.
    batches = renamed("async_chunks")

    def record(self, seconds: float) -> Columns:
        """Records for this many wall-clock seconds after the first sample and
        returns Columns(times, currents). Starts the sampling if it is not
        running, and then stops it again; the wake-up budget as in samples().
        When it ends early (NoSamplesError,
        UnpluggedError) the exception's ``columns`` holds what was recorded."""
        seconds = _seconds("seconds", seconds)
        self._stream.check_open()
        times, currents = array("d"), array("d")
        try:
            for t, c in chunks(self, self._stream, seconds, RECORD_WAIT_SAMPLES, None):
                times += t
                currents += c
        except NoSamplesError as e:
            e.columns = Columns(times, currents)
            raise
        return Columns(times, currents)

    def measure(self, name: Optional[str] = None, *, keep: bool = False,
                accept_loss: bool = False) -> Measure:
        """A measured block, for a with-statement: ``with dev.measure() as m:``
        takes the figures of exactly the samples that arrive inside it (see
        quelta.measure.Measure); the device streams meanwhile (started by the
        block if it was not, and then stopped again). name labels the block in
        messages and reports; keep=True keeps its samples as m.columns;
        accept_loss=True lets lost samples and an unplug pass."""
        self._stream.check_open()
        return Measure(self, self._stream, None if name is None else str(name), keep, accept_loss)


def _pairs(columns: Iterator[Columns]) -> Iterator[Tuple[float, float]]:
    for times, currents in columns:
        yield from zip(times, currents)


def close_all() -> None:
    """Closes every Device still open (at interpreter exit), so each instrument
    gets its stop command."""
    for device in list(_open_devices):
        try:
            device.close()
        except QueltaError:
            pass


atexit.register(close_all)
