"""The reading side of an open device: the batch reads of its stored pairs,
its status, and the loop that steps through a stream (waits blocking or
async, a duration, sample_timeout, an unplug). Device's reads, iterators and
record(), and the reader of measured blocks, are all made of these pieces."""

from __future__ import annotations

import asyncio
import ctypes
import math
import os
import threading
import time
import warnings
from array import array
from contextlib import contextmanager
from typing import (TYPE_CHECKING, Any, AsyncIterator, Callable, Iterator, NamedTuple, Optional,
                    Union)

from . import _library as L
from .errors import DeviceClosedError, NoSamplesError, OverrunWarning, UnpluggedError

if TYPE_CHECKING:
    from .device import Device

# Pairs one GetCurrentBatch copies at most: 1 MiB of doubles, in a buffer each
# Stream keeps from its first read.
BATCH_PAIRS = 65536

# While an iteration form (samples(), chunks(), async_chunks(), record()) runs,
# the library is asked (SetWakeBudget) to wake it once this many samples wait
# (about 5.6 ms at the line rate of 11,520 samples/s) or this long after the
# first of them, whichever comes first, and to read the line that seldom too:
# about 180 wake-ups a second at speed instead of one per write of the
# instrument (some 1,300), and no pair held longer than 10 ms on a slow stream.
BUDGET_SAMPLES = 64
BUDGET_MICROSECONDS = 10_000
# With the budget in the library, one wait of a blocking iterator lasts at most
# this long, so that a stop from elsewhere (after which WaitCurrent does not
# wait) is looked at again soon without a spin.
BUDGET_WAIT_CAP = 0.1

# A measured block's reader, which sets no budget (its marks need the line read
# as it arrives), waits in WaitCurrent for this many samples or for
# WAIT_LATENCY, whichever comes first: fewer wake-ups at speed, prompt pairs on
# a slow stream.
WAIT_SAMPLES = 64
WAIT_LATENCY = 0.010

# record() hands out nothing before its end, so it waits for more at a time
# (about 0.7 s at the line rate; the ring holds 87 s) and only as long as the
# recording or sample_timeout has left: an unplug, a stop or a close ends the
# wait at once all the same.
RECORD_WAIT_SAMPLES = 8192

# The longest one wait of the async iterator lasts, so that a close() from
# elsewhere (which closes the ready descriptor under the event loop) is noticed.
ASYNC_WAIT_CAP = 0.1

_lib = L.loaded()


class Columns(NamedTuple):
    """Pairs as two columns of doubles: device times and currents in uA.

    Both are array('d') of the same length; pair k is (times[k], currents[k]).
    Unpack it (times, currents = dev.read()), or zip the two for (time, uA) tuples."""

    times: array
    currents: array


class Stream:
    """The stored pairs and status of one open handle. Device makes one when
    it opens the port and closes it with the port; ``lock`` serialises the
    calls the library takes one at a time per device (GetCurrent and
    GetCurrentBatch, StartSample, StopSample, ClosePort)."""

    def __init__(self, handle: int, path: str, label: str, sample_timeout: float) -> None:
        self.handle = handle
        self.path = path
        self.label = label  # "link (device)", for messages
        self.sample_timeout = sample_timeout
        self.lock = threading.RLock()
        self.record = _lib.vars["QueltaDev"][handle]
        base = ctypes.addressof(self.record)
        # Views of the two counters, read without building a structure each time.
        self.read_count = ctypes.c_uint64.from_address(base + L.DeviceRecord.readCount.offset)
        self.recv_count = ctypes.c_uint64.from_address(base + L.DeviceRecord.recvCount.offset)
        self.status = L.QueltaStatus()  # filled by fetch_status()
        self._status_ref = ctypes.byref(self.status)
        self._buffer: Optional[array] = None  # GetCurrentBatch's, made by the first read
        self._warned_overrun = False
        self._lost_seen = 0
        # The reader of measured blocks (quelta.measure), made by the first block.
        self.blocks_reader: Any = None
        # Iterations running now; the first sets the wake-up budget, the last
        # one to end sets none again (lock held for both).
        self._budget_users = 0

    @property
    def closed(self) -> bool:
        return self.handle < 0

    def check_open(self) -> None:
        if self.handle < 0:
            raise DeviceClosedError(
                f"{self.label} is closed; open it again with quelta.Device({self.path!r})",
                self.path,
            )

    def state(self) -> int:
        return self.record.state

    def new_run(self) -> None:
        """A start: the run's overrun is warned of once, counted from 0."""
        self._warned_overrun = False
        self._lost_seen = 0

    def fetch_status(self) -> bool:
        """Fills self.status from GetDeviceStatus; False when the handle is invalid."""
        self.status.size = ctypes.sizeof(L.QueltaStatus)
        return _lib.GetDeviceStatus(self.handle, self._status_ref) == 0

    def line_gone(self) -> bool:
        return self.fetch_status() and bool(self.status.lineGone)

    def take(self) -> Columns:
        """Device.read(): everything stored now; UnpluggedError once the line is
        gone and nothing stored is left."""
        with self.lock:
            self.check_open()
            columns = self.read()
            if not columns.times and self.gone_and_drained():
                raise self.unplugged()
            return columns

    def skip(self) -> None:
        """Drops every pair stored now (a measured block's start), with no
        columns built and no warning for samples overwritten before."""
        with self.lock:
            self.check_open()
            self.read(keep=False, quiet=True)

    def read(self, keep: bool = True, quiet: bool = False) -> Columns:
        """The pairs of the samples stored when the call began (and the rest of
        the last of them), so that a fast stream cannot keep it here; lock held.
        When it returns nothing, self.status holds the status taken after that.
        keep=False drops the pairs instead; quiet=True takes no notice of an
        overrun (a measured block counts its lost samples itself)."""
        handle = self.handle
        times, currents = array("d"), array("d")
        read_count = self.read_count
        # The counters are read from the device record, with no call: up to
        # recvCount the samples are the ones stored at the start (readCount
        # moves when a sample's first pair is copied, and counts those skipped).
        until = self.recv_count.value
        if until - read_count.value >= L.RING_SAMPLES:
            if not quiet:
                self._check_overrun()
            elif self.fetch_status():
                self._lost_seen = self.status.lost
        if self._buffer is None:
            self._buffer = array("d", bytes(16 * BATCH_PAIRS))
        buf = self._buffer
        address = buf.buffer_info()[0]
        batch = _lib.GetCurrentBatch
        n = batch(handle, address, BATCH_PAIRS)
        if n <= 0:
            if not self.fetch_status():
                self.status.lineGone = 0
            return Columns(times, currents)
        while n > 0:
            if keep:
                times += buf[0:2 * n:2]
                currents += buf[1:2 * n:2]
            if n < BATCH_PAIRS:
                break
            if read_count.value < until:
                n = batch(handle, address, BATCH_PAIRS)
                continue
            # A full batch that began the last of those samples: take what is
            # left of it and no more, so that the read ends at a sample's end.
            n = 0
            if self.fetch_status() and self.status.pendingPairs:
                n = batch(handle, address, min(self.status.pendingPairs, BATCH_PAIRS))
        return Columns(times, currents)

    def _check_overrun(self) -> None:
        """Warns (once a run) when the library counted samples lost: the host
        fell more than a ring behind, as it had when this is called."""
        # The library counts what it will skip as lost already.
        if not self.fetch_status() or self.status.lost <= self._lost_seen:
            return
        self._lost_seen = self.status.lost
        if not self._warned_overrun:
            self._warned_overrun = True
            warnings.warn(
                f"{self.label}: the reader fell more than the library's ring of "
                f"{L.RING_SAMPLES} samples behind; {self.status.lost} samples were "
                "overwritten before they were read. Read more often.",
                OverrunWarning,
                stacklevel=5,
            )

    def gone_and_drained(self) -> bool:
        """After a read that returned nothing: the line is gone and nothing
        stored is left (that call's status)."""
        s = self.status
        return bool(s.lineGone) and s.waiting == 0 and s.pendingPairs == 0

    def unplugged(self, columns: Optional[Columns] = None) -> UnpluggedError:
        s = self.status
        err = s.lineError or None
        how = "the line hung up" if err is None else f"the line failed: {os.strerror(err)}"
        return UnpluggedError(
            f"{self.label}: the instrument is gone ({how}) after {s.received} samples; "
            "every sample stored before was read. Reconnect it and open it again",
            self.path,
            errno=err,
            columns=columns,
        )

    def no_samples(self, had_samples: bool) -> NoSamplesError:
        t = f"{self.sample_timeout:g} s"
        if had_samples:
            what = f"no new samples for {t}; the instrument stopped sending or was unplugged"
        elif self.state() == L.STATE_STARTING:
            what = (
                f"no answer to the start command within {t}; check the type and mode "
                "settings, or unplug and reconnect the instrument"
            )
        else:
            what = (f"started, but no samples arrived within {t}; unplug and reconnect the "
                    "instrument")
        return NoSamplesError(f"{self.label}: {what}", self.path)

    @contextmanager
    def wake_budget(self) -> Iterator[None]:
        """The iterations' wake-up budget on this device while the block runs.

        The library has no getter, so what is restored is what the package
        knows the device had: none, the library's default for a device that
        was opened here (the package never sets the library-wide default).
        Iterations that overlap on one device share it until the last ends.
        A budget the library refuses (a closed handle, or no thread for it)
        leaves the iteration waking at every arrival, slower but complete."""
        with self.lock:
            self._budget_users += 1
            if self._budget_users == 1 and not self.closed:
                _lib.SetWakeBudget(self.handle, BUDGET_SAMPLES, BUDGET_MICROSECONDS)
        try:
            yield
        finally:
            with self.lock:
                self._budget_users -= 1
                if self._budget_users == 0 and not self.closed:
                    _lib.SetWakeBudget(self.handle, 0, 0)

    def wait(self, wait: Wait, wait_samples: int = WAIT_SAMPLES,
             latency: Optional[float] = WAIT_LATENCY) -> bool:
        """Blocks in the library for a Wait of a Stepper; False once the device
        was closed meanwhile."""
        seconds = wait.seconds if latency is None else min(wait.seconds, latency)
        # The first sample is waited for alone: duration counts from it.
        wanted = wait_samples if wait.streaming else 1
        # ctypes lets go of the GIL for the call; -1: closed meanwhile.
        if _lib.WaitCurrent(self.handle, wanted, math.ceil(seconds * 1000)) < 0:
            return not self.closed
        if self.state() == L.STATE_STOPPED:
            time.sleep(seconds)  # stopped elsewhere: WaitCurrent does not wait then
        return True


class Wait(NamedTuple):
    """What a Stepper asks for when nothing is stored: a wait of at most
    `seconds` before the next look; `streaming` once the first sample came."""

    seconds: float
    streaming: bool


class Stepper:
    """The reading loop of the iterators, record() and measured blocks,
    without its waits: each step() reads once and returns the Columns of a
    non-empty read, a Wait for the caller to wait (blocking or async) before
    the next step, or None when the iteration is over (duration passed since
    the first sample, device closed). Raises UnpluggedError and
    NoSamplesError; quiet as in Stream.read. As a context manager it starts
    the device's sampling if it is not running, and stops it again at the end."""

    def __init__(self, device: Device, stream: Stream, duration: Optional[float],
                 clock: Callable[[], float], quiet: bool = False) -> None:
        self._device = device
        self._stream = stream
        self._quiet = quiet
        self._duration = duration
        self._clock = clock
        self._started_here = False
        self._first_at: Optional[float] = None
        self._last_new_at = 0.0
        self._handed_out = False  # the previous step returned columns

    def __enter__(self) -> Stepper:
        self._started_here = not self._device.started
        if self._started_here:
            self._device.start()
        self._last_new_at = self._clock()
        return self

    def __exit__(self, *exc: object) -> None:
        if self._started_here:
            self._device.stop()

    def _over(self, now: float) -> bool:
        return (self._duration is not None and self._first_at is not None
                and now - self._first_at >= self._duration)

    def step(self) -> Union[Columns, Wait, None]:
        stream, clock = self._stream, self._clock
        if self._handed_out:
            self._handed_out = False
            if self._over(clock()):
                return None
        with stream.lock:
            if stream.closed:
                return None
            columns = stream.read(quiet=self._quiet)
            gone = not columns.times and stream.gone_and_drained()
        if columns.times:
            now = clock()
            self._last_new_at = now
            if self._first_at is None:
                self._first_at = now
            self._handed_out = True
            return columns
        if gone:
            raise stream.unplugged()
        now = clock()
        left = self._last_new_at + stream.sample_timeout - now
        if self._first_at is not None and self._duration is not None:
            left = min(left, self._first_at + self._duration - now)
        if left <= 0:
            if self._over(now):
                return None
            raise stream.no_samples(self._first_at is not None)
        return Wait(left, self._first_at is not None)


def chunks(device: Device, stream: Stream, duration: Optional[float],
           wait_samples: int = 1,
           latency: Optional[float] = BUDGET_WAIT_CAP) -> Iterator[Columns]:
    """Yields the Columns of each non-empty read until duration has passed
    since the first sample, blocking in the library between reads under the
    wake-up budget (WaitCurrent for wait_samples, at most latency seconds at a
    time). Ends quietly when the device is closed meanwhile."""
    # The budget goes on after the start, and off before the stop.
    with Stepper(device, stream, duration, time.monotonic) as stepper, stream.wake_budget():
        while (step := stepper.step()) is not None:
            if isinstance(step, Columns):
                yield step
            elif not stream.wait(step, wait_samples, latency):
                return


async def async_chunks(device: Device, stream: Stream,
                       duration: Optional[float]) -> AsyncIterator[Columns]:
    """chunks() for asyncio: waits on the ready descriptor with the running
    loop's add_reader, so the loop runs other tasks meanwhile."""
    loop = asyncio.get_running_loop()
    with Stepper(device, stream, duration, loop.time) as stepper, stream.wake_budget():
        # Under the budget the descriptor becomes readable only once the budget
        # is met, and is clear again after the read that took everything.
        fd = device.fileno()
        while (step := stepper.step()) is not None:
            if isinstance(step, Columns):
                yield step
                continue
            # The descriptor stays readable while samples wait, so it is
            # watched only while waiting: a consumer that takes its time
            # between chunks does not make the loop spin.
            # A plain timer rather than asyncio.wait_for, which costs a third
            # more per wait in futures and callbacks of its own.
            ready = loop.create_future()
            loop.add_reader(fd, _set_once, ready)
            timer = loop.call_later(min(step.seconds, ASYNC_WAIT_CAP), _set_once, ready)
            try:
                await ready
            finally:
                timer.cancel()
                loop.remove_reader(fd)


def _set_once(future: asyncio.Future) -> None:
    if not future.done():
        future.set_result(None)
