"""quelta.Device: one instrument on a serial port."""

import asyncio
import ctypes
import errno
import fcntl
import math
import numbers
import os
import threading
import time
import warnings
import weakref
from array import array
from collections import namedtuple

from . import _library as L
from .errors import (
    ArgumentError,
    DeviceClosedError,
    NoIdentityError,
    NoSamplesError,
    OverrunWarning,
    PortError,
    QueltaError,
    UnpluggedError,
)
from .status import Status

# Pause between looks at the library while waiting for the identity reply.
POLL_INTERVAL = 0.001

# Pairs one GetCurrentBatch copies at most: 1 MiB of doubles, in a buffer each
# Device keeps from its first read.
BATCH_PAIRS = 65536

# samples(), record() and batches() wait in WaitCurrent for this many samples
# (about 5.6 ms at the line rate of 11,520 samples/s), or for WAIT_LATENCY,
# whichever comes first: fewer wake-ups at speed, prompt pairs on a slow stream.
WAIT_SAMPLES = 64
WAIT_LATENCY = 0.010

# record() hands out nothing before its end, so it waits for more at a time
# (about 0.7 s at the line rate; the ring holds 87 s) and only as long as the
# recording or sample_timeout has left: an unplug, a stop or a close ends the
# wait at once all the same.
RECORD_WAIT_SAMPLES = 8192

# The longest one wait of batches() lasts, so that a close() from elsewhere
# (which closes the ready descriptor under the event loop) is noticed.
ASYNC_WAIT_CAP = 0.1

Columns = namedtuple("Columns", "times currents")
Columns.__doc__ = """Pairs as two columns of doubles: device times and currents in uA.

Both are array('d') of the same length; pair k is (times[k], currents[k]).
Unpack it (times, currents = dev.read()), or zip the two for (time, uA) tuples."""

_lib = None  # the loaded Library, set by the package on import
_open_devices = weakref.WeakSet()


def _whole(name, value, lo, hi):
    """value as an int in [lo, hi], else ArgumentError naming the parameter."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ArgumentError(f"{name} must be a whole number {lo} to {hi}, not {value!r}")
    if not lo <= value <= hi:
        raise ArgumentError(f"{name} must be {lo} to {hi}, not {value}")
    return int(value)


def _seconds(name, value, allow_none=False):
    """value as positive finite seconds (or None when allowed)."""
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not (
        math.isfinite(value) and value > 0
    ):
        raise ArgumentError(f"{name} must be a number of seconds above 0, not {value!r}")
    return float(value)


def _volts(value):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not (
        math.isfinite(value) and value > 0
    ):
        raise ArgumentError(f"supply must be a voltage above 0, not {value!r}")
    return float(value)


def _open_hint(err):
    if err in (errno.ENOENT, errno.ENODEV, errno.ENXIO):
        return "check the cable and the name; quelta-record --list shows the ports"
    if err in (errno.EACCES, errno.EPERM):
        return "add yourself to the dialout group (sudo usermod -aG dialout $USER, then log in again)"
    if err == errno.EBUSY:
        return "another program holds the port; close it"
    if err == errno.EISDIR:
        return "pass the device file, e.g. /dev/ttyUSB0"
    return "check the port; quelta-record --list shows the ports"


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

    def __init__(self, path, *, identity_timeout=2.0, sample_timeout=3.0, tick=1e-5, supply=None):
        if not isinstance(path, (str, bytes, os.PathLike)):
            raise ArgumentError(f"path must be a device path such as /dev/ttyUSB0, not {path!r}")
        self.path = os.fsdecode(path)
        self._identity_timeout = _seconds("identity_timeout", identity_timeout)
        self._sample_timeout = _seconds("sample_timeout", sample_timeout)
        self.tick = _seconds("tick", tick)
        self.supply = _volts(supply)
        self._lock = threading.RLock()  # GetCurrent, StartSample, StopSample, ClosePort
        self._handle = -1
        self._started = False
        self._type_sent = False
        self._warned_overrun = False
        self._lost_seen = 0
        self._buffer = None  # GetCurrentBatch's buffer, made by the first read
        self._pump = None  # the reader of measured blocks, made by the first measure()
        self._status = L.QueltaStatus()
        self._status_ref = ctypes.byref(self._status)
        device, self._label = self._resolve(self.path)
        self._device = device
        probe = self._probe(device)
        try:
            with L.command_lock:
                handle = _lib.OpenPort(os.fsencode(device))
            if handle < 0:
                raise self._open_failed(probe)
        finally:
            os.close(probe)
        self._handle = handle
        self._record = _var("QueltaDev")[handle]
        base = ctypes.addressof(self._record)
        # Views of the two counters, read without building a structure each time.
        self._read_count = ctypes.c_uint64.from_address(base + L.DeviceRecord.readCount.offset)
        self._recv_count = ctypes.c_uint64.from_address(base + L.DeviceRecord.recvCount.offset)
        if self._record.portName != os.fsencode(device) or self._record.baudRate != L.BAUD_RATE:
            self.close()
            raise QueltaError(
                f"{_lib.path} does not match this binding (its device record has another "
                "layout); use the package from the same checkout as the library",
                self.path,
            )
        _open_devices.add(self)

    @staticmethod
    def _resolve(path):
        """The path to open and the label messages use ("link (device)")."""
        device = os.path.realpath(path)
        label = path if device == path else f"{path} ({device})"
        return device, label

    def _probe(self, device):
        """Opens the port once before the library does, for messages that say
        what is wrong; the descriptor stays open until OpenPort has the port, so
        the line is not hung up in between. It holds no lock: OpenPort takes the
        port's flock itself, and a lock held here would make it fail."""
        try:
            fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            if e.errno == errno.EBUSY:
                raise self._in_use() from None
            raise PortError(
                f"cannot open {self._label}: {e.strerror}; {_open_hint(e.errno)}", self.path
            ) from None
        problem = None
        if not os.isatty(fd):
            problem = (
                f"{self._label} is not a serial port (not a terminal); pass the instrument's "
                "port, quelta-record --list shows them"
            )
        elif len(os.fsencode(device)) > L.MAX_PORT_PATH:
            problem = (
                f"cannot open {self._label}: the library takes port paths of at most "
                f"{L.MAX_PORT_PATH} characters; make a shorter link to it "
                f"(ln -s {device} /tmp/quelta0) and pass that"
            )
        if problem:
            os.close(fd)
            raise PortError(problem, self.path)
        if _locked_elsewhere(fd):
            os.close(fd)
            raise self._in_use()
        return fd

    def _in_use(self):
        """The PortError for a port that someone else holds: a Device of this
        program, or another program."""
        for other in list(_open_devices):
            if other._device == self._device and other._handle >= 0:
                return PortError(
                    f"cannot open {self._label}: this program has it open already (handle "
                    f"{other._handle}); use that Device, or close it first",
                    self.path,
                )
        return PortError(
            f"cannot open {self._label}: the port is in use by another program; close that "
            f"program (fuser {self._device} names it) and try again",
            self.path,
        )

    def _open_failed(self, probe):
        """The PortError for an OpenPort that failed after the probe passed."""
        if _locked_elsewhere(probe):  # taken between the probe and OpenPort
            return self._in_use()
        if sum(1 for d in list(_open_devices) if d._handle >= 0) >= L.MAX_HANDLE:
            return PortError(
                f"cannot open {self._label}: all {L.MAX_HANDLE} device handles of this process "
                "are in use; close a Device first",
                self.path,
            )
        return PortError(
            f"cannot open {self._label}: the library could not set up the serial line; "
            "check that it is the instrument's port",
            self.path,
        )

    def __repr__(self):
        state = "closed" if self._handle < 0 else ("started" if self._started else "open")
        return f"<quelta.Device {self._label} {state}>"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    @property
    def closed(self):
        return self._handle < 0

    @property
    def handle(self):
        """The library's handle (1 to 127); -1 once closed."""
        return self._handle

    def _check_open(self):
        if self._handle < 0:
            raise DeviceClosedError(
                f"{self._label} is closed; open it again with quelta.Device({self.path!r})",
                self.path,
            )

    def _refused(self, what):
        return PortError(
            f"cannot send the {what} to {self._label}: the port is no longer usable; "
            "reconnect the instrument and open it again",
            self.path,
        )

    def _state(self):
        return self._record.state

    def _wait_identity(self):
        deadline = time.monotonic() + self._identity_timeout
        while self._state() == L.STATE_AWAIT_IDENTITY:
            self._check_open()
            if time.monotonic() >= deadline:
                raise NoIdentityError(
                    f"{self._label}: no identity reply within {self._identity_timeout:g} s; "
                    "check that the instrument is connected and powered, that this is its "
                    "port, and that no other program uses it",
                    self.path,
                )
            time.sleep(POLL_INTERVAL)

    @property
    def firmware(self):
        """The instrument's firmware version text, e.g. "103". Waits up to
        identity_timeout for the identity reply, then raises NoIdentityError."""
        self._check_open()
        self._wait_identity()
        with self._lock:
            self._check_open()
            text = _lib.GetFwVersion(self._handle)
        return (text or b"").decode("ascii", "replace")

    def configure(self, type=None, mode=None, voltage=None, power=None):
        """Sends the settings given, type before mode (the mode's limit depends
        on the type). type 0 or 1; mode 0 to 3 for type 0, 0 to 2 for type 1;
        voltage 0 to 118 (the instrument's voltage setting); power True or
        False. All are checked before anything is sent."""
        self._check_open()
        current_type = self._record.type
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
            voltage = _whole("voltage", voltage, 0, 118)
        if power is not None and not isinstance(power, bool) and power not in (0, 1):
            raise ArgumentError(f"power must be True or False, not {power!r}", self.path)
        with L.command_lock:
            self._check_open()
            if type is not None:
                self._send(_lib.SetType(self._handle, type), "type setting")
                self._type_sent = True
            if mode is not None:
                self._send(_lib.SetMode(self._handle, mode), "mode setting")
            if voltage is not None:
                self._send(_lib.SetVoltage(self._handle, voltage), "voltage setting")
            if power is not None:
                self._send(_lib.SetPower(self._handle, 1 if power else 0), "power setting")

    def _send(self, result, what):
        if result != 0:
            raise self._refused(what)

    @property
    def started(self):
        return self._started

    def start(self):
        """Starts sampling; the counts and sample_count start again from 0.
        Waits for the identity reply first (a start before it would drop it).
        When no type was configured, the current one is sent first: it loads
        the library's filter stages, which the start reply then seeds."""
        self._check_open()
        self._wait_identity()
        with self._lock, L.command_lock:
            self._check_open()
            if not self._type_sent:
                self._send(_lib.SetType(self._handle, self._record.type), "type setting")
                self._type_sent = True
            self._send(_lib.StartSample(self._handle), "start command")
            self._started = True
            self._warned_overrun = False
            self._lost_seen = 0

    def stop(self):
        """Stops sampling. The samples stored before the stop stay readable
        until the next start; what the instrument still sends is dropped. Does
        nothing when not started."""
        with self._lock:
            if self._handle < 0 or not self._started:
                return
            self._started = False
            # StopSample stops even when its frame cannot go out; on a line that
            # is gone there is nothing left to stop, so that is no failure.
            if _lib.StopSample(self._handle) != 0 and not self._line_gone():
                raise self._refused("stop command")

    def _line_gone(self):
        return self._fetch_status() and bool(self._status.lineGone)

    def _fetch_status(self):
        """Fills self._status from GetDeviceStatus; False when the handle is invalid."""
        self._status.size = ctypes.sizeof(L.QueltaStatus)
        return _lib.GetDeviceStatus(self._handle, self._status_ref) == 0

    @property
    def status(self):
        """The stream status now, as a quelta.Status (the library's GetDeviceStatus):
        samples received, handed out, waiting and lost, bytes discarded, whether
        the line is gone."""
        with self._lock:
            self._check_open()
            if not self._fetch_status():
                self._check_open()
                raise QueltaError(f"{self._label}: the library gave no status", self.path)
            return Status._from_c(self._status)

    def fileno(self):
        """A descriptor that polls readable while samples wait to be read or the
        line is gone, for selectors, select and asyncio (add_reader). It belongs
        to the library: never read or close it; it is closed with the Device."""
        with self._lock:
            self._check_open()
            fd = _lib.GetReadyFd(self._handle)
        if fd < 0:
            self._check_open()
            raise QueltaError(f"{self._label}: the library gave no ready descriptor", self.path)
        return fd

    def close(self):
        """Stops sampling and closes the port. Safe to call again."""
        with self._lock:
            if self._handle < 0:
                return
            handle = self._handle
            try:
                self.stop()
            finally:
                self._handle = -1
                _open_devices.discard(self)
                result = _lib.ClosePort(handle)
            if result != handle:
                raise QueltaError(f"closing {self._label} failed (handle {handle})", self.path)

    @property
    def sample_count(self):
        """Instrument samples handed out since the last start (each becomes one
        or more pairs)."""
        self._check_open()
        return self._read_count.value

    def latest(self):
        """The newest sample's current in uA, also one read() has not handed out
        yet; None before the first sample of a run."""
        self._check_open()
        value = _lib.GetCurrentLast(self._handle)
        return None if math.isnan(value) else value

    def read(self):
        """Everything stored now, as Columns(times, currents) of array('d').

        One pair per device time unit since the previous sample. The pairs are
        copied by the library in batches (GetCurrentBatch) and split into the
        two columns by array slicing, with no Python object per value. Returns
        empty columns when nothing is new. Once the line is gone (unplugged)
        and every pair stored before has been read, raises UnpluggedError."""
        with self._lock:
            self._check_open()
            chunk = self._read_locked()
            if not chunk.times and self._gone_and_drained():
                raise self._unplugged()
            return chunk

    def _skip_stored(self):
        """Drops every pair stored now (a measured block's start), with no
        columns built and no warning for samples overwritten before."""
        with self._lock:
            self._check_open()
            self._read_locked(keep=False, quiet=True)

    def _read_locked(self, keep=True, quiet=False):
        """The pairs of the samples stored when the call began (and the rest of
        the last of them), so that a fast stream cannot keep it here. When it
        returns nothing, self._status holds the status taken after that.
        keep=False drops the pairs instead; quiet=True takes no notice of an
        overrun (a measured block counts its lost samples itself)."""
        handle = self._handle
        times, currents = array("d"), array("d")
        read_count = self._read_count
        # The counters are read from the device record, with no call: up to
        # recvCount the samples are the ones stored at the start (readCount
        # moves when a sample's first pair is copied, and counts those skipped).
        until = self._recv_count.value
        if until - read_count.value >= L.RING_SAMPLES:
            if not quiet:
                self._check_overrun()
            elif self._fetch_status():
                self._lost_seen = self._status.lost
        if self._buffer is None:
            self._buffer = array("d", bytes(16 * BATCH_PAIRS))
        buf = self._buffer
        address = buf.buffer_info()[0]
        batch = _lib.GetCurrentBatch
        n = batch(handle, address, BATCH_PAIRS)
        if n <= 0:
            if not self._fetch_status():
                self._status.lineGone = 0
            return Columns(times, currents)
        while n > 0:
            if keep:
                times += buf[0 : 2 * n : 2]
                currents += buf[1 : 2 * n : 2]
            if n < BATCH_PAIRS:
                break
            if read_count.value < until:
                n = batch(handle, address, BATCH_PAIRS)
                continue
            # A full batch that began the last of those samples: take what is
            # left of it and no more, so that the read ends at a sample's end.
            n = 0
            if self._fetch_status() and self._status.pendingPairs:
                n = batch(handle, address, min(self._status.pendingPairs, BATCH_PAIRS))
        return Columns(times, currents)

    def _check_overrun(self):
        """Warns (once a run) when the library counted samples lost: the host
        fell more than a ring behind, as it had when this is called."""
        # The library counts what it will skip as lost already.
        if not self._fetch_status() or self._status.lost <= self._lost_seen:
            return
        self._lost_seen = self._status.lost
        if not self._warned_overrun:
            self._warned_overrun = True
            warnings.warn(
                f"{self._label}: the reader fell more than the library's ring of "
                f"{L.RING_SAMPLES} samples behind; {self._status.lost} samples were "
                "overwritten before they were read. Read more often.",
                OverrunWarning,
                stacklevel=4,
            )

    def _gone_and_drained(self):
        """After a _read_locked that returned nothing: the line is gone and
        nothing stored is left (that call's status)."""
        s = self._status
        return bool(s.lineGone) and s.waiting == 0 and s.pendingPairs == 0

    def _unplugged(self, columns=None):
        s = self._status
        err = s.lineError or None
        how = "the line hung up" if err is None else f"the line failed: {os.strerror(err)}"
        return UnpluggedError(
            f"{self._label}: the instrument is gone ({how}) after {s.received} samples; "
            "every sample stored before was read. Reconnect it and open it again",
            self.path,
            errno=err,
            columns=columns,
        )

    def samples(self, duration=None):
        """Iterates over (time, uA) tuples as they arrive, starting the sampling
        if it is not running (and stopping it again when the iteration ends).

        duration: stop this many wall-clock seconds after the first sample;
        None runs until the loop breaks or close() is called from another
        thread. Between reads it blocks in the library (WaitCurrent), using no
        CPU. Raises NoSamplesError when nothing arrives for sample_timeout
        seconds, UnpluggedError (a NoSamplesError) once the line is gone and
        every pair stored before has been handed out."""
        duration = _seconds("duration", duration, allow_none=True)
        self._check_open()
        return self._iter_pairs(duration)

    def _iter_pairs(self, duration):
        for times, currents in self._chunks(duration):
            yield from zip(times, currents)

    def record(self, seconds):
        """Records for this many wall-clock seconds after the first sample and
        returns Columns(times, currents). Starts the sampling if it is not
        running, and then stops it again. When it ends early (NoSamplesError,
        UnpluggedError) the exception's ``columns`` holds what was recorded."""
        seconds = _seconds("seconds", seconds)
        self._check_open()
        times, currents = array("d"), array("d")
        try:
            for t, c in self._chunks(seconds, RECORD_WAIT_SAMPLES, None):
                times += t
                currents += c
        except NoSamplesError as e:
            e.columns = Columns(times, currents)
            raise
        return Columns(times, currents)

    def batches(self, duration=None):
        """An async iterator of Columns(times, currents) as they arrive, for
        asyncio programs: ``async for times, currents in dev.batches(2.0)``.

        It waits on fileno() with the running loop's add_reader, so the loop
        runs other tasks meanwhile. Starts the sampling if it is not running and
        stops it again at the end; duration, sample_timeout, NoSamplesError and
        UnpluggedError as in samples(). The start waits for the identity reply
        (up to identity_timeout) in the loop's thread."""
        duration = _seconds("duration", duration, allow_none=True)
        self._check_open()
        return self._async_chunks(duration)

    def chunks(self, duration=None):
        """Iterates over Columns(times, currents) as they arrive: the blocking
        twin of batches(), one item per non-empty read. Starts the sampling if
        it is not running and stops it again at the end; duration,
        sample_timeout, NoSamplesError and UnpluggedError as in samples()."""
        duration = _seconds("duration", duration, allow_none=True)
        self._check_open()
        return self._chunks(duration)

    def _chunks(self, duration, wait_samples=WAIT_SAMPLES, latency=WAIT_LATENCY):
        """Yields the Columns of each non-empty read until duration has passed
        since the first sample. Ends quietly when the device is closed meanwhile."""
        with _Stepper(self, duration, time.monotonic) as stepper:
            while (step := stepper.step()) is not None:
                if isinstance(step, Columns):
                    yield step
                elif not self._wait_blocking(step, wait_samples, latency):
                    return

    def _wait_blocking(self, wait, wait_samples=WAIT_SAMPLES, latency=WAIT_LATENCY):
        """Blocks in the library for a _Wait of the stepper; False once the
        device was closed meanwhile."""
        seconds = wait.seconds if latency is None else min(wait.seconds, latency)
        # The first sample is waited for alone: duration counts from it.
        wanted = wait_samples if wait.streaming else 1
        # ctypes lets go of the GIL for the call; -1: closed meanwhile.
        if _lib.WaitCurrent(self._handle, wanted, math.ceil(seconds * 1000)) < 0:
            return not self.closed
        if self._state() == L.STATE_STOPPED:
            time.sleep(seconds)  # stopped elsewhere: WaitCurrent does not wait then
        return True

    async def _async_chunks(self, duration):
        loop = asyncio.get_running_loop()
        with _Stepper(self, duration, loop.time) as stepper:
            fd = self.fileno()
            while (step := stepper.step()) is not None:
                if isinstance(step, Columns):
                    yield step
                    continue
                # The descriptor stays readable while samples wait, so it is
                # watched only while waiting: a consumer that takes its time
                # between batches does not make the loop spin.
                ready = loop.create_future()
                loop.add_reader(fd, _set_once, ready)
                try:
                    await asyncio.wait_for(ready, min(step.seconds, ASYNC_WAIT_CAP))
                except asyncio.TimeoutError:
                    pass
                finally:
                    loop.remove_reader(fd)

    def measure(self, name=None, *, keep=False, accept_loss=False):
        """A measured block, for a with-statement: ``with dev.measure() as m:``
        takes the figures of exactly the samples that arrive inside it (see
        quelta.measure.Measure); the device streams meanwhile (started by the
        block if it was not, and then stopped again). name labels the block in
        messages and reports; keep=True keeps its samples as m.columns;
        accept_loss=True lets lost samples and an unplug pass."""
        from .measure import Measure

        self._check_open()
        return Measure(self, None if name is None else str(name), keep, accept_loss)

    def _no_samples(self, had_samples):
        t = f"{self._sample_timeout:g} s"
        if had_samples:
            what = f"no new samples for {t}; the instrument stopped sending or was unplugged"
        elif self._state() == L.STATE_STARTING:
            what = (
                f"no answer to the start command within {t}; check the type and mode "
                "settings, or unplug and reconnect the instrument"
            )
        else:
            what = f"started, but no samples arrived within {t}; unplug and reconnect the instrument"
        return NoSamplesError(f"{self._label}: {what}", self.path)


class _Wait(namedtuple("_Wait", "seconds streaming")):
    """What the stepper asks for when nothing is stored: a wait of at most
    `seconds` before the next look; `streaming` once the first sample came."""


class _Stepper:
    """The reading loop of chunks(), samples(), record(), batches() and
    measure(), without its waits: each step() reads once and returns the
    Columns of a non-empty read, a _Wait for the caller to wait (blocking or
    async) before the next step, or None when the iteration is over (duration
    passed since the first sample, device closed). Raises UnpluggedError and
    NoSamplesError; quiet as in _read_locked. As a context manager it starts the sampling if it is not
    running, and stops it again at the end."""

    def __init__(self, device, duration, clock, quiet=False):
        self._device = device
        self._quiet = quiet
        self._duration = duration
        self._clock = clock
        self._started_here = False
        self._first_at = None
        self._last_new_at = None
        self._handed_out = False  # the previous step returned a chunk

    def __enter__(self):
        device = self._device
        self._started_here = not device.started
        if self._started_here:
            device.start()
        self._last_new_at = self._clock()
        return self

    def __exit__(self, *exc):
        if self._started_here:
            self._device.stop()

    def _over(self, now):
        return (self._duration is not None and self._first_at is not None
                and now - self._first_at >= self._duration)

    def step(self):
        device, clock = self._device, self._clock
        if self._handed_out:
            self._handed_out = False
            if self._over(clock()):
                return None
        with device._lock:
            if device._handle < 0:
                return None
            chunk = device._read_locked(quiet=self._quiet)
            gone = not chunk.times and device._gone_and_drained()
        if chunk.times:
            now = clock()
            self._last_new_at = now
            if self._first_at is None:
                self._first_at = now
            self._handed_out = True
            return chunk
        if gone:
            raise device._unplugged()
        now = clock()
        left = self._last_new_at + device._sample_timeout - now
        if self._first_at is not None and self._duration is not None:
            left = min(left, self._first_at + self._duration - now)
        if left <= 0:
            if self._over(now):
                return None
            raise device._no_samples(self._first_at is not None)
        return _Wait(left, self._first_at is not None)


def _set_once(future):
    if not future.done():
        future.set_result(None)


def _locked_elsewhere(fd):
    """Whether another open of the port holds its flock (as OpenPort takes it);
    the probe's own lock is let go at once."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False  # a file that takes no locks; OpenPort does not insist either
    fcntl.flock(fd, fcntl.LOCK_UN)
    return False


def _var(name):
    """An exported variable of the library, as a ctypes object."""
    return _lib.vars[name]


def close_all():
    """Closes every Device still open (at interpreter exit), so each instrument
    gets its stop command."""
    for device in list(_open_devices):
        try:
            device.close()
        except QueltaError:
            pass
