"""quelta.Device: one instrument on a serial port."""

import ctypes
import errno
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
)

# Pause between looks at the library while nothing is new: at the simulator's
# 11,520 samples/s about a dozen are waiting after it, and the ring holds ~87 s.
POLL_INTERVAL = 0.001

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
    first sample after the start, and for each new one after that.

    Methods of one Device may be called from several threads; the calls that
    the library needs one at a time are serialised here. Times are device time
    units (whole numbers carried as floats), currents microamperes (uA).
    """

    def __init__(self, path, *, identity_timeout=2.0, sample_timeout=3.0):
        if not isinstance(path, (str, bytes, os.PathLike)):
            raise ArgumentError(f"path must be a device path such as /dev/ttyUSB0, not {path!r}")
        self.path = os.fsdecode(path)
        self._identity_timeout = _seconds("identity_timeout", identity_timeout)
        self._sample_timeout = _seconds("sample_timeout", sample_timeout)
        self._lock = threading.RLock()  # GetCurrent, StartSample, StopSample, ClosePort
        self._handle = -1
        self._started = False
        self._type_sent = False
        self._warned_overrun = False
        device, self._label = self._resolve(self.path)
        probe = self._probe(device)
        try:
            with L.command_lock:
                if _var("SerialIndex").value > L.MAX_HANDLE:
                    raise PortError(
                        f"cannot open {self._label}: all {L.MAX_HANDLE} device handles of this "
                        "process have been used (handles are never reused); restart the program",
                        self.path,
                    )
                handle = _lib.OpenPort(os.fsencode(device))
        finally:
            os.close(probe)
        if handle < 0:
            raise PortError(
                f"cannot open {self._label}: the library could not set up the serial line; "
                "check that it is the instrument's port",
                self.path,
            )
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
        the line is not hung up in between."""
        try:
            fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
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
        return fd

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

    def stop(self):
        """Stops sampling. The samples stored before the stop stay readable
        until the next start; what the instrument still sends is dropped. Does
        nothing when not started."""
        with self._lock:
            if self._handle < 0 or not self._started:
                return
            self._started = False
            if _lib.StopSample(self._handle) != 0:
                raise self._refused("stop command")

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

        One pair per device time unit since the previous sample. Two columns
        of doubles are the fastest form to build: the library's pair arrays
        are copied in as bytes, with no Python object per value. Measured on
        the simulator's stream (see the README): about twice as fast as a list
        of (time, uA) tuples. Returns empty columns when nothing is new."""
        with self._lock:
            self._check_open()
            return self._read_locked()

    def _read_locked(self):
        handle = self._handle
        get = _lib.GetCurrent
        count = ctypes.c_int()
        count_ref = ctypes.byref(count)
        read_count = self._read_count
        taken = read_count.value
        stored = self._recv_count.value
        if stored - taken >= L.RING_SAMPLES and not self._warned_overrun:
            self._warned_overrun = True
            warnings.warn(
                f"{self._label}: the reader fell {stored - taken} samples behind, more than the "
                f"library's ring of {L.RING_SAMPLES}; some were overwritten before they were "
                "read. Read more often.",
                OverrunWarning,
                stacklevel=3,
            )
        flat = array("d")
        # GetCurrent hands out one sample per call; only the samples stored
        # before this call are taken, so a fast stream cannot keep it here.
        while taken < stored:
            address = get(handle, count_ref)
            now = read_count.value
            if now == taken:
                break
            taken = now
            n = count.value
            if address and n >= 2:
                flat.frombytes(ctypes.string_at(address, (n & ~1) * 8))
        return Columns(flat[0::2], flat[1::2])

    def samples(self, duration=None):
        """Iterates over (time, uA) tuples as they arrive, starting the sampling
        if it is not running (and stopping it again when the iteration ends).

        duration: stop this many wall-clock seconds after the first sample;
        None runs until the loop breaks or close() is called from another
        thread. Between polls it sleeps about 1 ms. Raises NoSamplesError when
        nothing arrives for sample_timeout seconds."""
        duration = _seconds("duration", duration, allow_none=True)
        self._check_open()
        return self._iter_pairs(duration)

    def _iter_pairs(self, duration):
        for times, currents in self._chunks(duration):
            yield from zip(times, currents)

    def record(self, seconds):
        """Records for this many wall-clock seconds after the first sample and
        returns Columns(times, currents). Starts the sampling if it is not
        running, and then stops it again."""
        seconds = _seconds("seconds", seconds)
        self._check_open()
        times, currents = array("d"), array("d")
        for t, c in self._chunks(seconds):
            times.extend(t)
            currents.extend(c)
        return Columns(times, currents)

    def _chunks(self, duration):
        """Yields the Columns of each non-empty read until duration has passed
        since the first sample. Ends quietly when the device is closed meanwhile."""
        started_here = not self._started
        if started_here:
            self.start()
        started_at = time.monotonic()
        first_at = None
        last_new_at = started_at
        try:
            while True:
                with self._lock:
                    if self._handle < 0:
                        return
                    chunk = self._read_locked()
                now = time.monotonic()
                if chunk.times:
                    last_new_at = now
                    if first_at is None:
                        first_at = now
                    yield chunk
                    now = time.monotonic()
                if first_at is not None and duration is not None and now - first_at >= duration:
                    return
                if now - last_new_at >= self._sample_timeout:
                    raise self._no_samples(first_at is not None)
                if not chunk.times:
                    time.sleep(POLL_INTERVAL)
        finally:
            if started_here:
                self.stop()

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
