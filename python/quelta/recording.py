"""Recordings that quelta-record kept with --store: read from Python with the
standard library alone (sqlite3, zlib, struct), also while the recorder is
still writing them.

    with quelta.open_recording("run.qrec") as rec:
        print(rec.instruments[0].firmware, rec.span())
        f = rec.figures(start="90s", end="2h")        # from the summaries
        print(f.mean_A, f.charge_C, f.samples)
        times, currents, utc_ns = rec.samples(start="10s", end="11s")
        columns = rec.columns(n=1000)                  # a plot of the whole span

Device times and currents are the columns' units everywhere in the package
(device time units, µA, as array('d'), which numpy.frombuffer reads without a
copy); the figures are in SI units, named with them (mean_A, charge_C). Where
numpy is installed it decodes the blocks, to the same pairs bit for bit.

A window is [start, end) of one instrument's device time. start and end are
each a number (device time, as the columns hold it), a text as quelta-record's
--start and --end take it: a duration from the instrument's first pair
("90s", "500ms", "10m", "2h", "1d", or a bare number of seconds: "2.5") or a
UTC time ("2027-01-04T03:12:00Z", through the clock fit), a
datetime.timedelta (a duration) or an aware datetime.datetime (UTC). None is
the start or the end of the recording.
"""

from __future__ import annotations

import bisect
import calendar
import contextlib
import datetime as _dt
import glob
import json
import math
import os
import re
import sqlite3
import struct
import sys
import threading
import urllib.parse
import zlib
from array import array
from itertools import accumulate
from typing import (Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple,
                    Union)

from .errors import ArgumentError, QueltaError

__all__ = ["Figures", "Gap", "Instrument", "PlotColumns", "Recording", "RecordingError",
           "Samples", "Span", "open_recording"]

APPLICATION_ID = 0x71726563  # "qrec"
FORMAT = 1  # the newest format this reader knows
LEVELS = range(4, 10)  # summary levels: a row covers 16**level device time units
FINEST = 16 ** 4
# The level stores hold beside LEVELS since the samples column came with it,
# for plots: a column of a few minutes is narrower than a row of LEVELS[0].
CHART_LEVEL = 3
# The end of a block's data: the columns of its row that the pairs depend on.
TRAILER = struct.Struct("<qqdddd")
_TRAILER_NAMES = ("base_time", "base_code", "prev_time", "prev_current", "first_time",
                  "last_time")
# A block holds at most about a second; a stored count far above it is damage.
MAX_BLOCK_PAIRS = 1 << 26
# A reader waits this long at most for the writer's lock (a checkpoint).
BUSY_TIMEOUT_S = 5.0

# numpy, where it is installed, decodes the blocks many times faster, to the
# same pairs; the standard library does it all the same.
_numpy: Any
try:
    import numpy as _numpy
except ImportError:
    _numpy = None

Time = Union[int, float, str, _dt.timedelta, _dt.datetime, None]
Paths = Union[str, "os.PathLike[str]", Sequence[Union[str, "os.PathLike[str]"]]]


class RecordingError(QueltaError):
    """A store cannot be read: missing, not a store, of a newer format, or
    damaged. The message names the file and what is wrong; ``path`` is the file."""


class ClockFit(NamedTuple):
    """Device time to host time, about a row a second: times (device time),
    utc_ns (CLOCK_REALTIME, ns since 1970) and mono_ns (CLOCK_MONOTONIC).
    Between rows the host time is interpolated linearly, beyond them
    extrapolated from the two rows at that end."""

    times: array
    utc_ns: array
    mono_ns: array

    def __bool__(self) -> bool:
        return len(self.times) > 0


class Instrument(NamedTuple):
    """One instrument of the recording, as the store describes it.

    number (1, 2, ... in the order of the ports), port (as given; '' for the
    simulated one), tty (the device it led to), label (what messages name it
    by), firmware ('' when unknown), serial (USB serial number, None when
    unknown), tick (seconds per device time unit), settings (what it was sent:
    type, mode, voltage, power, noise_restrain, discharge and the run's
    supply), started_at and ended_at (UTC text, None when not known),
    end_state and end_reason (as the JSON report says; None until the end),
    samples, lost and discarded (the library's counts as of the last commit),
    clock (the fit of device time to host UTC: ClockFit, empty when none)."""

    number: int
    port: str
    tty: str
    label: str
    firmware: str
    serial: Optional[str]
    tick: float
    settings: Dict[str, Any]
    started_at: Optional[str]
    ended_at: Optional[str]
    end_state: Optional[str]
    end_reason: Optional[str]
    samples: int
    lost: int
    discarded: int
    clock: ClockFit


class Span(NamedTuple):
    """An instrument's stretch of device time: start (its first pair) and end
    (one past its last, so [start, end) holds every pair), and their UTC
    through the clock fit (ns since 1970; None without a fit)."""

    start: float
    end: float
    start_utc_ns: Optional[int]
    end_utc_ns: Optional[int]
    tick: float

    @property
    def units(self) -> float:
        """Device time units from start to end."""
        return self.end - self.start

    @property
    def duration_s(self) -> float:
        return (self.end - self.start) * self.tick


class Gap(NamedTuple):
    """A stretch without the instrument (--reconnect): the device time of the
    last pair before it and of the first after it (None while it has not come
    back), the UTC texts when the line went and when it streamed again (None
    while it has not), and the host seconds between the two."""

    instrument: int
    last_time: float
    next_time: Optional[float]
    went_at: Optional[str]
    back_at: Optional[str]
    seconds: Optional[float]


class Samples(NamedTuple):
    """Pairs as columns: device times and currents in µA (array('d')), and
    utc_ns (array('q'), the host time of each, ns since 1970) when the
    instrument's clock was fitted, else None."""

    times: array
    currents: array
    utc_ns: Optional[array]


class Figures(NamedTuple):
    """The figures of a window, from the summaries and the pairs at its ends:
    pairs (one per device time unit that has one, as -o writes them);
    mean_A, min_A, max_A and std_A (the population standard deviation) in A,
    None without pairs; charge_C, the sum of the pairs' currents times the
    tick; samples, the instrument samples whose own pair is in the window (as
    --raw writes them), None for a store written before its summaries counted
    them (or a recording with such a part)."""

    pairs: int
    mean_A: Optional[float]
    min_A: Optional[float]
    max_A: Optional[float]
    std_A: Optional[float]
    charge_C: float
    samples: Optional[int] = None


class PlotColumns(NamedTuple):
    """A window cut into columns for a plot: each column's start and end in
    device time, and the least, greatest and mean current in it (µA); all
    array('d'), NaN where a column has no pair."""

    starts: array
    ends: array
    min: array
    max: array
    mean: array


def open_recording(paths: Paths) -> Recording:
    """Opens a store read-only: one file, or the parts of one recording
    (--split) in any order, as a list or a glob pattern ("run-*.qrec").
    Raises RecordingError."""
    if isinstance(paths, (str, os.PathLike)):
        name = os.fspath(paths)
        # "run-*.qrec", as a shell would give the parts to --from.
        magic = any(c in name for c in "*?[")
        found = sorted(glob.glob(name)) if magic and not os.path.exists(name) else []
        paths = found or [name]
    names = [os.fspath(p) for p in paths]
    if not names:
        raise ArgumentError("open_recording() needs a file: the store quelta-record --store wrote")
    return Recording(names)


# --- times ---------------------------------------------------------------

_UNITS = (("ms", 1e-3), ("s", 1.0), ("min", 60.0), ("m", 60.0), ("h", 3600.0), ("d", 86400.0))
_UTC = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?Z")
_NUMBER = re.compile(r"[+]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?")


def _duration(text: str) -> Optional[float]:
    """Seconds of "90s", "500ms", "2h", "2.5"; None when it is not one."""
    number, scale = text, 1.0
    for unit, seconds in _UNITS:
        if len(text) > len(unit) and text.endswith(unit):
            number, scale = text[:-len(unit)], seconds
            break
    if not _NUMBER.fullmatch(number):
        return None
    value = float(number) * scale
    return value if math.isfinite(value) else None


def _utc_ns(text: str) -> Optional[int]:
    m = _UTC.fullmatch(text)
    if m is None:
        return None
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    try:
        _dt.datetime(y, mo, d, h, mi, s)
    except ValueError:
        return None
    fraction = (m.group(7) or "").ljust(9, "0")
    return calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0)) * 10**9 + int(fraction)


def _text_utc(ns: int) -> str:
    seconds, rest = divmod(ns, 10**9)
    t = _dt.datetime.fromtimestamp(seconds, _dt.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S") + f".{rest // 1000:06d}Z"


# --- the block codec -------------------------------------------------------

_WORD = "I" if array("I").itemsize == 4 else "L"
_SWAP = sys.byteorder != "little"


def _planes(data: bytes, offset: int, n: int) -> array:
    """n unsigned 32-bit values stored in four byte planes."""
    out = bytearray(4 * n)
    for k in range(4):
        out[k::4] = data[offset + k * n:offset + (k + 1) * n]
    values = array(_WORD)
    values.frombytes(bytes(out))
    if _SWAP:
        values.byteswap()
    return values


def _chain(base: int, deltas: array) -> List[int]:
    """base plus the running sum of zigzag-coded deltas, base left out."""
    it = accumulate(((z >> 1) ^ -(z & 1) for z in deltas), initial=base)
    next(it)
    return list(it)


_BLOCK_COLUMNS = ("seq, first_time, last_time, groups, pairs, base_time, base_code, prev_time, "
                  "prev_current, data")


class _BlockRow(NamedTuple):
    file: str
    seq: int
    first_time: float
    last_time: float
    groups: int
    pairs: int
    base_time: int
    base_code: int
    prev_time: Optional[float]
    prev_current: Optional[float]
    data: bytes


def _damaged(row: _BlockRow, what: str) -> RecordingError:
    return RecordingError(f"{row.file}: damaged store: block {row.seq} {what}", row.file)


def _unpack(row: _BlockRow) -> Tuple[bytes, array, bytes]:
    """A block's data inflated and checked against its row: the data, the
    groups' spans and their flags."""
    n, pairs = row.groups, row.pairs
    if not (isinstance(n, int) and isinstance(pairs, int) and 0 < n <= pairs <= MAX_BLOCK_PAIRS):
        raise _damaged(row, f"has impossible sizes ({n!r} groups, {pairs!r} pairs)")
    if not isinstance(row.data, bytes):
        raise _damaged(row, "has no data")
    most = 13 * n + 16 * pairs + TRAILER.size
    try:
        inflate = zlib.decompressobj()
        data = inflate.decompress(row.data, most + 1)
        if not inflate.eof or inflate.unused_data or len(data) > most:
            raise _damaged(row, "data does not inflate to the end it should")
    except zlib.error as e:
        raise _damaged(row, f"data does not inflate ({e})") from None
    if len(data) < 13 * n + TRAILER.size:
        raise _damaged(row, f"holds {len(data)} bytes, too few for {n} groups")
    spans = _planes(data, 8 * n, n)
    flags = data[12 * n:13 * n]
    explicit = sum(s for s, f in zip(spans, flags) if f & 1)
    if sum(spans) != pairs or len(data) != 13 * n + 16 * explicit + TRAILER.size:
        raise _damaged(row, f"holds {len(data)} bytes, not {n} groups of {pairs} pairs")
    # The row's columns the pairs depend on, inside the checksum: a changed
    # number of the row is damage, not other pairs.
    trailer = TRAILER.unpack_from(data, len(data) - TRAILER.size)
    stored = (row.base_time, row.base_code, row.prev_time, row.prev_current, row.first_time,
              row.last_time)
    for name, inside, outside in zip(_TRAILER_NAMES, trailer, stored):
        if not (inside == outside or outside is None and math.isnan(inside)):
            raise _damaged(row, f"has {name} {outside!r} in its row but {inside!r} in its data")
    return data, spans, flags


def _check_ends(row: _BlockRow, first: float, last: float) -> None:
    if first != row.first_time or last != row.last_time:
        raise _damaged(row, f"decodes to device times {first:g} to {last:g}, not "
                       f"{row.first_time:g} to {row.last_time:g} as its row says")


_NOT_A_GROUP, _BACK_IN_TIME, _NOT_FOLLOWING = range(3)


def _bad_group(row: _BlockRow, i: int, why: int, span: int, flags: int) -> RecordingError:
    if why == _NOT_A_GROUP:
        return _damaged(row, f"group {i} is not one (span {span}, flags {flags})")
    if why == _BACK_IN_TIME:
        return _damaged(row, f"group {i} goes back in time")
    return _damaged(row, f"group {i} does not follow the pair before it")


def _decode(row: _BlockRow) -> Tuple[Any, Any, Any]:
    """The pairs of a block (times, currents), and 1 for each sample's own
    pair (0 for those interpolated before it); with numpy when it is there.
    Raises RecordingError when it does not decode to what its row says."""
    data, spans, flags = _unpack(row)
    if _numpy is not None:
        return _decode_numpy(row, data, spans, flags)
    n = row.groups
    times_k = _chain(row.base_time, _planes(data, 0, n))
    codes = _chain(row.base_code, _planes(data, 4 * n, n))
    times: List[float] = []
    currents: List[float] = []
    ends = bytearray()
    p, c = row.prev_time, row.prev_current
    x = 13 * n
    for i in range(n):
        s, f = spans[i], flags[i]
        if s == 0 or f & ~3 or f == 2:
            raise _bad_group(row, i, _NOT_A_GROUP, s, f)
        if f & 1:
            values = struct.unpack_from(f"<{2 * s}d", data, x)
            x += 16 * s
            ts = values[0::2]
            if p is not None and not ts[0] > p:
                raise _bad_group(row, i, _BACK_IN_TIME, s, f)
            times.extend(ts)
            currents.extend(values[1::2])
            ends.extend(bytes(s - 1))
            ends.append(0 if f & 2 else 1)
            p, c = ts[-1], values[-1]
            continue
        t, v = float(times_k[i]), codes[i] / 1000
        if s == 1:
            if p is not None and not t > p:
                raise _bad_group(row, i, _BACK_IN_TIME, s, f)
            times.append(t)
            currents.append(v)
            ends.append(1)
        else:
            if p is None or c is None or t != p + s:
                raise _bad_group(row, i, _NOT_FOLLOWING, s, f)
            step, pc, cc = (v - c) / s, p, c
            for j in range(1, s):
                cc += step
                times.append(pc + j)
                currents.append(cc)
            times.append(t)
            currents.append(v)
            ends.extend(bytes(s - 1))
            ends.append(1)
        p, c = t, v
    _check_ends(row, times[0], times[-1])
    return times, currents, ends


def _decode_numpy(row: _BlockRow, data: bytes, spans_: array,
                  flags_: bytes) -> Tuple[Any, Any, Any]:
    """_decode with numpy: the same pairs bit for bit (the same additions in
    doubles, group by group) and the same errors, without a Python step per
    pair."""
    np = _numpy
    n = row.groups

    def chain(base: int, offset: int) -> Any:
        z = np.frombuffer(data, np.uint8, 4 * n, offset).reshape(4, n).T.copy()
        z = z.view("<u4").reshape(n).astype(np.int64)
        return base + np.cumsum((z >> 1) ^ -(z & 1))

    tk, kk = chain(row.base_time, 0), chain(row.base_code, 4 * n)
    spans = np.frombuffer(spans_, np.uint32).astype(np.int64)
    flags = np.frombuffer(flags_, np.uint8)
    explicit = (flags & 1) == 1
    last = np.cumsum(spans) - 1  # each group's last pair
    off = last - spans + 1
    times = np.empty(row.pairs)
    currents = np.empty(row.pairs)
    # The explicit groups' pairs, in order, from extra.
    ex_spans = spans[explicit]
    total = int(ex_spans.sum())
    extra = np.frombuffer(data, "<f8", 2 * total, 13 * n).reshape(total, 2)
    at = np.repeat(off[explicit] - (np.cumsum(ex_spans) - ex_spans), ex_spans) + np.arange(total)
    times[at] = extra[:, 0]
    currents[at] = extra[:, 1]
    compact = ~explicit
    times[last[compact]] = tk[compact]
    currents[last[compact]] = kk[compact] / 1000
    end_t, end_v = times[last], currents[last]
    nan = math.nan
    prev_t = np.concatenate(([nan if row.prev_time is None else row.prev_time], end_t[:-1]))
    prev_v = np.concatenate(([nan if row.prev_current is None else row.prev_current],
                             end_v[:-1]))
    # The first failing group, as the step by step decoding finds it.
    multi = compact & (spans > 1)
    first_t = np.where(explicit, times[off], tk)
    why = np.full(n, 3)
    back = ~multi & ~np.isnan(prev_t) & ~(first_t > prev_t)
    why[back] = _BACK_IN_TIME
    why[multi & (np.isnan(prev_t) | np.isnan(prev_v) | (tk != prev_t + spans))] = _NOT_FOLLOWING
    why[(spans == 0) | ((flags & ~np.uint8(3)) != 0) | (flags == 2)] = _NOT_A_GROUP
    failing = np.flatnonzero(why < 3)
    if failing.size:
        i = int(failing[0])
        raise _bad_group(row, i, int(why[i]), int(spans[i]), int(flags[i]))
    # Interpolated pairs: the same repeated additions, all groups at once,
    # the longest first so that the groups still going are a prefix.
    groups = np.flatnonzero(multi)
    groups = groups[np.argsort(-spans[groups], kind="stable")]
    g_span, g_off = spans[groups], off[groups]
    p, c = prev_t[groups], prev_v[groups].copy()
    step = (currents[last[groups]] - c) / g_span
    going = len(groups)
    for j in range(1, int(g_span[0]) if going else 1):
        while going and g_span[going - 1] <= j:
            going -= 1
        c[:going] += step[:going]
        times[g_off[:going] + (j - 1)] = p[:going] + j
        currents[g_off[:going] + (j - 1)] = c[:going]
    ends = np.zeros(row.pairs, np.uint8)
    ends[last] = (flags & 2) == 0
    _check_ends(row, float(times[0]), float(times[-1]))
    return times, currents, ends


# --- the store -------------------------------------------------------------

_TABLES = {
    "meta": {"key", "value"},
    "instruments": {"id", "port", "tty", "label", "firmware", "serial", "tick", "settings",
                    "started_at", "ended_at", "end_state", "end_reason", "samples", "lost",
                    "discarded"},
    "blocks": {"instrument", "seq", "first_time", "last_time", "groups", "pairs", "base_time",
               "base_code", "prev_time", "prev_current", "data"},
    "summaries": {"instrument", "level", "bucket", "count", "min", "max", "sum", "sum_squares"},
    "gaps": {"instrument", "last_time", "next_time", "went_at", "back_at", "seconds"},
    "clock": {"instrument", "time", "utc_ns", "mono_ns"},
}


class _Part:
    """One file of the recording, open read-only."""

    def __init__(self, path: str) -> None:
        self.path = path
        if not os.path.exists(path):
            raise RecordingError(f"{path}: no such file", path)
        if not os.path.isfile(path):
            raise RecordingError(f"{path}: not a file (a store is one file)", path)
        uri = "file:" + urllib.parse.quote(os.path.abspath(path)) + "?mode=ro"
        try:
            self.db = sqlite3.connect(uri, uri=True, timeout=BUSY_TIMEOUT_S,
                                      isolation_level=None, check_same_thread=False)
        except sqlite3.Error as e:
            raise RecordingError(f"{path}: cannot be opened ({e})", path) from None
        try:
            self._check()
        except BaseException:
            self.db.close()
            raise

    def error(self, what: str) -> RecordingError:
        return RecordingError(f"{self.path}: {what}", self.path)

    def query(self, sql: str, args: Iterable[Any] = ()) -> List[Tuple[Any, ...]]:
        try:
            return self.db.execute(sql, tuple(args)).fetchall()
        except (sqlite3.Error, UnicodeDecodeError) as e:  # damaged text too
            raise self.error(f"damaged store ({e})") from None

    def rows(self, sql: str, args: Iterable[Any] = ()) -> Iterator[Tuple[Any, ...]]:
        """query() one row at a time, for a caller that may stop early."""
        try:
            cursor = self.db.execute(sql, tuple(args))
            while True:
                row = cursor.fetchone()
                if row is None:
                    return
                yield row
        except (sqlite3.Error, UnicodeDecodeError) as e:
            raise self.error(f"damaged store ({e})") from None

    def _check(self) -> None:
        try:
            app = self.db.execute("PRAGMA application_id").fetchone()[0]
            version = self.db.execute("PRAGMA user_version").fetchone()[0]
        except sqlite3.DatabaseError as e:
            raise self.error(f"not a recording store, or damaged ({e})") from None
        except sqlite3.Error as e:
            raise self.error(f"cannot be read ({e})") from None
        if app != APPLICATION_ID:
            tables = self.query("SELECT count(*) FROM sqlite_master")[0][0]
            if app == 0 and tables == 0:
                # A store's first commits may still be in its log only.
                raise self.error(
                    "holds no recording store: an empty file, or a store copied without its "
                    f"write-ahead log {os.path.basename(self.path)}-wal beside it (a recording "
                    "that did not end cleanly keeps its last commits there)")
            raise self.error("not a recording store (written by quelta-record --store)")
        if version > FORMAT:
            raise self.error(f"a store of format {version}, newer than this quelta reads "
                             f"(up to {FORMAT}): update the quelta package")
        if version < 1:
            raise self.error(f"damaged store (format {version})")
        columns: Dict[str, set] = {}
        for (table,) in self.query("SELECT name FROM sqlite_master WHERE type = 'table'"):
            columns[table] = {r[1] for r in self.query(f"PRAGMA table_info({table})")}
        for table, want in _TABLES.items():
            if table not in columns:
                raise self.error(f"damaged store: it has no table {table}")
            if not want <= columns[table]:
                missing = ", ".join(sorted(want - columns[table]))
                raise self.error(f"damaged store: table {table} lacks {missing}")
        # Stores written before it have no samples column and no CHART_LEVEL.
        self.counts_samples = "samples" in columns["summaries"]
        self.meta = {k: v for k, v in self.query("SELECT key, value FROM meta")}
        part = self.meta.get("part")
        try:
            self.part = None if part is None else int(part)
        except ValueError:
            raise self.error(f"damaged store: part {part!r}") from None

    def close(self) -> None:
        self.db.close()


def _number(v: Any, what: str, part: _Part) -> float:
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
        raise part.error(f"damaged store: {what} is {v!r}")
    return float(v)


class Recording:
    """A store opened with open_recording(): its instruments, span, gaps,
    samples, figures and plot columns. A context manager; close() closes its
    files. Several parts (--split) read as one recording."""

    def __init__(self, paths: Sequence[str]) -> None:
        self._parts: List[_Part] = []
        self._closed = False
        # A call's read transaction is the connections' own: one call at a time.
        self._lock = threading.RLock()
        try:
            for p in paths:
                self._parts.append(_Part(p))
            self._join()
        except BaseException:
            self.close()
            raise

    # Reading the tables --------------------------------------------------

    def _join(self) -> None:
        parts = self._parts
        if len(parts) > 1:
            for p in parts:
                if p.part is None:
                    raise p.error("not a part of a split recording (it has no part number), "
                                  "so it cannot be read with other files")
            seen: Dict[int, _Part] = {}
            for p in parts:
                if p.part in seen:
                    raise p.error(f"part {p.part} twice: also {seen[p.part].path}")
                seen[p.part] = p  # type: ignore[index]
            parts.sort(key=lambda p: p.part)  # type: ignore[arg-type, return-value]
        self._instruments: List[Instrument] = []
        first = self._instrument_rows(parts[0])
        for p in parts[1:]:
            rows = self._instrument_rows(p)
            if [_identity(r) for r in rows] != [_identity(r) for r in first]:
                raise p.error(f"not a part of the recording of {parts[0].path}: "
                              "its instruments differ")
        self._first_rows = first
        # A part of the old layout makes the whole recording one of it.
        self._counts_samples = all(p.counts_samples for p in parts)
        self._finest = CHART_LEVEL if self._counts_samples else LEVELS[0]
        self._settled = False
        self._load()

    def _load(self) -> None:
        """The instruments as of the last commit: their identity from the
        first part, their counts and end from the last (the library's counts
        run on across parts), the clock rows of all."""
        last = self._instrument_rows(self._parts[-1])
        known = {i.number: i.clock for i in getattr(self, "_instruments", [])}
        self._instruments = []
        for r0, r1 in zip(self._first_rows, last):
            clock = self._clock(r0["id"], known.get(r0["id"]))
            self._instruments.append(Instrument(
                number=r0["id"], port=r0["port"] or "", tty=r0["tty"] or "",
                label=r0["label"] or "", firmware=r0["firmware"] or "", serial=r0["serial"],
                tick=r0["tick"], settings=r0["settings"], started_at=r0["started_at"],
                ended_at=r1["ended_at"], end_state=r1["end_state"], end_reason=r1["end_reason"],
                samples=r1["samples"], lost=r1["lost"], discarded=r1["discarded"], clock=clock))
        # A store being written goes on: each call reads its last commit.
        self._settled = all("closed_at" in p.meta for p in self._parts)

    def _refresh(self) -> None:
        if self._settled:
            return
        for p in self._parts:
            p.meta = {k: v for k, v in p.query("SELECT key, value FROM meta")}
        self._load()

    def _instrument_rows(self, part: _Part) -> List[Dict[str, Any]]:
        rows = part.query("SELECT id, port, tty, label, firmware, serial, tick, settings, "
                          "started_at, ended_at, end_state, end_reason, samples, lost, "
                          "discarded FROM instruments ORDER BY id")
        if not rows:
            raise part.error("damaged store: it lists no instrument")
        names = ("id", "port", "tty", "label", "firmware", "serial", "tick", "settings",
                 "started_at", "ended_at", "end_state", "end_reason", "samples", "lost",
                 "discarded")
        out = []
        for row in rows:
            r = dict(zip(names, row))
            tick = r["tick"]
            if isinstance(tick, bool) or not isinstance(tick, (int, float)) or not tick > 0 \
                    or not math.isfinite(tick):
                raise part.error(f"damaged store: instrument {r['id']} has tick {tick!r}")
            r["tick"] = float(tick)
            try:
                settings = json.loads(r["settings"]) if r["settings"] else {}
            except (TypeError, ValueError):
                raise part.error(f"damaged store: instrument {r['id']}'s settings are not "
                                 "JSON") from None
            r["settings"] = settings if isinstance(settings, dict) else {}
            for k in ("samples", "lost", "discarded"):
                r[k] = r[k] if isinstance(r[k], int) else 0
            out.append(r)
        return out

    def _clock(self, number: int, known: Optional[ClockFit] = None) -> ClockFit:
        """The instrument's clock rows; those after known's, added to it."""
        after = known.times[-1] if known else -math.inf
        rows: List[Tuple[Any, ...]] = []
        for p in self._parts:
            rows += p.query("SELECT time, utc_ns, mono_ns FROM clock WHERE instrument = ? "
                            "AND time > ? ORDER BY time", (number, after))
        rows.sort(key=lambda r: r[0])
        fit = known if known is not None else ClockFit(array("d"), array("q"), array("q"))
        for t, utc, mono in rows:
            if not isinstance(t, (int, float)) or not isinstance(utc, int):
                raise self._parts[0].error(f"damaged store: a clock row of instrument {number}")
            if fit.times and t <= fit.times[-1]:
                continue  # the same row in two parts
            fit.times.append(t)
            fit.utc_ns.append(utc)
            fit.mono_ns.append(mono if isinstance(mono, int) else 0)
        return fit

    # What the recording is ----------------------------------------------

    @property
    def files(self) -> List[str]:
        """The files, in the order of their parts."""
        return [p.path for p in self._parts]

    @property
    def instruments(self) -> List[Instrument]:
        """As of the last commit."""
        with self._snapshot():
            return list(self._instruments)

    @property
    def meta(self) -> Dict[str, str]:
        """The first file's meta table: format, writer, created_at, part, closed_at."""
        return dict(self._parts[0].meta)

    @property
    def complete(self) -> bool:
        """True when the recorder closed every file after the run's end; False
        after a kill or a power cut, or while it is still writing."""
        with self._snapshot():
            return self._settled

    def instrument(self, which: Union[int, str, None] = None) -> Instrument:
        """An instrument by number (1, 2, ...) or port (as given, its tty, or
        its label); None: the only one."""
        found = self._instruments
        if which is None:
            if len(found) == 1:
                return found[0]
            raise ArgumentError(f"{self._parts[0].path} holds {len(found)} instruments: "
                                "name one by number (1, 2, ...) or port")
        if isinstance(which, bool):
            raise ArgumentError(f"instrument must be a number or a port, not {which!r}")
        if isinstance(which, int):
            for i in found:
                if i.number == which:
                    return i
        elif isinstance(which, str):
            for i in found:
                if which in (i.port, i.tty, i.label) and which:
                    return i
        else:
            raise ArgumentError(f"instrument must be a number or a port, not {which!r}")
        names = ", ".join(f"{i.number} ({i.label or i.port or 'sim'})" for i in found)
        raise ArgumentError(f"{self._parts[0].path} has no instrument {which!r}; it has {names}")

    def gaps(self, instrument: Union[int, str, None] = None) -> List[Gap]:
        """The gaps (--reconnect) of one instrument, or of all when the
        recording has several and none is named, in time order."""
        numbers = ([self.instrument(instrument).number]
                   if instrument is not None or len(self._instruments) == 1
                   else [i.number for i in self._instruments])
        gaps: List[Gap] = []
        for p in self._parts:
            for n in numbers:
                for row in p.query("SELECT instrument, last_time, next_time, went_at, back_at, "
                                   "seconds FROM gaps WHERE instrument = ? ORDER BY last_time",
                                   (n,)):
                    gaps.append(Gap(*row))
        gaps.sort(key=lambda g: (g.instrument, g.last_time))
        # A gap across parts is in both: the later row knows more.
        out: List[Gap] = []
        for g in gaps:
            if out and out[-1].instrument == g.instrument and out[-1].last_time == g.last_time:
                if g.next_time is not None or out[-1].next_time is None:
                    out[-1] = g
                continue
            out.append(g)
        return out

    def span(self, instrument: Union[int, str, None] = None) -> Span:
        """The stretch of device time that holds every pair of the instrument
        (start == end when it has none)."""
        inst = self.instrument(instrument)
        first: Optional[float] = None
        last: Optional[float] = None
        for p in self._parts:
            # Blocks are numbered in time order; the two at the ends are
            # checked against their data, as a number of a row may be damaged.
            for order in ("", " DESC"):
                for r in p.query(f"SELECT {_BLOCK_COLUMNS} FROM blocks WHERE instrument = ? "
                                 f"ORDER BY seq{order} LIMIT 1", (inst.number,)):
                    row = self._block_row(p, r)
                    _unpack(row)
                    first = row.first_time if first is None else min(first, row.first_time)
                    last = row.last_time if last is None else max(last, row.last_time)
        if first is None or last is None:
            return Span(0.0, 0.0, None, None, inst.tick)
        end = last + 1
        return Span(first, end, self._utc_of(inst, first), self._utc_of(inst, end), inst.tick)

    # Times ---------------------------------------------------------------

    def _utc_of(self, inst: Instrument, t: float) -> Optional[int]:
        c = inst.clock
        if not c:
            return None
        i = bisect.bisect_right(c.times, t)
        return _interpolate(c.times, c.utc_ns, i, t, inst.tick * 1e9)

    def _device_of_utc(self, inst: Instrument, ns: int, what: str) -> float:
        c = inst.clock
        if not c:
            raise ArgumentError(f"{what} is a UTC time, but {self._parts[0].path} has no clock "
                                f"fit for instrument {inst.number}: give a duration or a "
                                "device time")
        i = bisect.bisect_right(c.utc_ns, ns)
        # The nearest device time, as quelta-record's --from places it.
        return float(round(_interpolate(c.utc_ns, c.times, i, ns, 1e-9 / inst.tick)))

    def _time(self, inst: Instrument, value: Time, span: Span, what: str) -> float:
        if isinstance(value, bool):
            raise ArgumentError(f"{what} must be a time, not {value!r}")
        if isinstance(value, (int, float)):
            if not math.isfinite(value):
                raise ArgumentError(f"{what} must be a finite device time, not {value!r}")
            return float(value)
        if isinstance(value, _dt.timedelta):
            return span.start + round(value.total_seconds() / inst.tick)
        if isinstance(value, _dt.datetime):
            if value.tzinfo is None:
                raise ArgumentError(f"{what}: a datetime needs a time zone "
                                    "(datetime.timezone.utc)")
            delta = value - _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
            ns = (delta.days * 86400 + delta.seconds) * 10**9 + delta.microseconds * 1000
            return self._device_of_utc(inst, ns, what)
        if isinstance(value, str):
            seconds = _duration(value)
            if seconds is not None:
                return span.start + round(seconds / inst.tick)
            utc = _utc_ns(value)
            if utc is not None:
                return self._device_of_utc(inst, utc, what)
            raise ArgumentError(f"{what}: expected a duration from the recording's start "
                                "(90s, 500ms, 10m, 2h) or a UTC time (2027-01-04T03:12:00Z), "
                                f"got {value!r}")
        raise ArgumentError(f"{what} must be a device time, a duration text, a UTC text, a "
                            f"timedelta or a datetime, not {value!r}")

    def window(self, instrument: Union[int, str, None] = None, start: Time = None,
               end: Time = None) -> Tuple[float, float]:
        """[start, end) in the instrument's device time, as the other calls take it."""
        inst = self.instrument(instrument)
        return self._window(inst, start, end)

    def _window(self, inst: Instrument, start: Time, end: Time) -> Tuple[float, float]:
        span = self.span(inst.number)
        s = span.start if start is None else self._time(inst, start, span, "start")
        e = span.end if end is None else self._time(inst, end, span, "end")
        return s, e

    def utc_ns(self, instrument: Union[int, str, None], times: Iterable[float]) -> array:
        """The host UTC (ns since 1970) of device times, through the clock fit."""
        inst = self.instrument(instrument)
        if not inst.clock:
            raise ArgumentError(f"{self._parts[0].path} has no clock fit for instrument "
                                f"{inst.number}")
        return self._utc_column(inst, times)

    def _utc_column(self, inst: Instrument, times: Iterable[float]) -> array:
        c = inst.clock
        if _numpy is not None and isinstance(times, array) and len(c.times) > 1:
            return _utc_numpy(c, times)
        out = array("q")
        ct, cu = c.times, c.utc_ns
        i = 0
        last = len(ct)
        per_unit = inst.tick * 1e9
        for t in times:
            while i < last and ct[i] <= t:
                i += 1
            out.append(_interpolate(ct, cu, i, t, per_unit))
        return out

    # Samples -------------------------------------------------------------

    @staticmethod
    def _block_row(p: _Part, r: Tuple[Any, ...]) -> _BlockRow:
        row = _BlockRow(p.path, *r)
        for name in ("first_time", "last_time"):
            _number(getattr(row, name), f"block {row.seq}'s {name}", p)
        for name in ("base_time", "base_code"):
            if not isinstance(getattr(row, name), int):
                raise p.error(f"damaged store: block {row.seq}'s {name} is "
                              f"{getattr(row, name)!r}")
        return row

    def _blocks(self, inst: Instrument, s: float, e: float) -> Iterator[_BlockRow]:
        """The blocks that hold pairs of [s, e), in time order."""
        rows: List[_BlockRow] = []
        for p in self._parts:
            # From the first block that ends in the window, by the index on
            # last_time, to the first that begins after it.
            for r in p.rows(f"SELECT {_BLOCK_COLUMNS} FROM blocks WHERE instrument = ? AND "
                            "last_time >= ? ORDER BY last_time", (inst.number, s)):
                row = self._block_row(p, r)
                if row.first_time >= e:
                    _unpack(row)  # its first time is what its data says
                    break
                rows.append(row)
        rows.sort(key=lambda r: r.first_time)
        for a, b in zip(rows, rows[1:]):
            if b.first_time <= a.last_time:
                raise RecordingError(
                    f"{b.file}: damaged store: block {b.seq} overlaps block {a.seq} of "
                    f"{a.file} (device times {b.first_time:g} and {a.last_time:g})", b.file)
        return iter(rows)

    def _pairs(self, inst: Instrument, s: float, e: float,
               raw: bool) -> Tuple[array, array, int]:
        """The pairs of [s, e) (raw: the samples' own only) and the number of
        samples' own pairs among them."""
        times, currents = array("d"), array("d")
        own = 0
        for row in self._blocks(inst, s, e):
            ts, vs, ends = _decode(row)
            if _numpy is not None:
                lo, hi = _numpy.searchsorted(ts, [s, e])
                ts, vs, ends = ts[lo:hi], vs[lo:hi], ends[lo:hi]
                own += int(_numpy.count_nonzero(ends))
                if raw:
                    keep = ends.astype(bool)
                    ts, vs = ts[keep], vs[keep]
                times.frombytes(ts.astype("=f8").tobytes())
                currents.frombytes(vs.astype("=f8").tobytes())
                continue
            lo = bisect.bisect_left(ts, s) if ts[0] < s else 0
            hi = bisect.bisect_left(ts, e) if ts[-1] >= e else len(ts)
            own += ends.count(1, lo, hi)
            if raw:
                keep = [i for i in range(lo, hi) if ends[i]]
                times.extend(ts[i] for i in keep)
                currents.extend(vs[i] for i in keep)
            else:
                times.extend(ts[lo:hi])
                currents.extend(vs[lo:hi])
        return times, currents, own

    def samples(self, instrument: Union[int, str, None] = None, start: Time = None,
                end: Time = None, raw: bool = False) -> Samples:
        """The pairs of [start, end) as -o writes them (one per device time
        unit, interpolated ones included), or with raw=True each instrument
        sample's own pair only, as --raw writes them."""
        with self._snapshot():
            inst = self.instrument(instrument)
            s, e = self._window(inst, start, end)
            times, currents, _ = self._pairs(inst, s, e, raw)
        utc = self._utc_column(inst, times) if inst.clock else None
        return Samples(times, currents, utc)

    # Figures -------------------------------------------------------------

    def _summaries(self, inst: Instrument, level: int, lo: int, hi: int,
                   acc: _Tally) -> None:
        size = 16 ** level
        for p in self._parts:
            samples = "samples" if p.counts_samples else "0"
            for count, low, high, total, squares, own in p.query(
                    f"SELECT count, min, max, sum, sum_squares, {samples} FROM summaries WHERE "
                    "instrument = ? AND level = ? AND bucket >= ? AND bucket < ?",
                    (inst.number, level, lo, hi)):
                if not isinstance(count, int) or not 0 <= count <= size:
                    raise p.error(f"damaged store: a summary row of level {level} counts "
                                  f"{count!r} pairs")
                # A sample's own pair is one of the row's pairs.
                if isinstance(own, bool) or not isinstance(own, int) or not 0 <= own <= count:
                    raise p.error(f"damaged store: a summary row of level {level} counts "
                                  f"{own!r} samples of {count} pairs")
                if count == 0:
                    continue
                values = [_number(v, f"a summary row of level {level}", p)
                          for v in (low, high, total, squares)]
                low, high, total, squares = values
                mean, slack = total / count, 1e-9 * max(abs(low), abs(high))
                if not (low <= high and low - slack <= mean <= high + slack and squares >= 0):
                    raise p.error(f"damaged store: a summary row of level {level} does not "
                                  f"agree with itself (min {low!r}, max {high!r}, mean "
                                  f"{mean!r} of {count} pairs)")
                acc.add_row(count, low, high, total, squares)
                acc.samples += own

    def _cover(self, inst: Instrument, a: int, b: int, level: int, acc: _Tally) -> None:
        """Adds the summary rows that cover [a, b) (multiples of 16**4) whole,
        coarsest first."""
        if a >= b:
            return
        size = 16 ** level
        lo, hi = -(-a // size), b // size
        if lo >= hi:
            self._cover(inst, a, b, level - 1, acc)
            return
        self._summaries(inst, level, lo, hi, acc)
        if level > LEVELS[0]:
            self._cover(inst, a, lo * size, level - 1, acc)
            self._cover(inst, hi * size, b, level - 1, acc)

    def _tally(self, inst: Instrument, s: float, e: float) -> _Tally:
        acc = _Tally()
        if not s < e:
            return acc
        a = math.ceil(s / FINEST) * FINEST
        b = math.floor(e / FINEST) * FINEST
        if a >= b:
            acc.add_pairs(*self._pairs(inst, s, e, False)[1:])
            return acc
        acc.add_pairs(*self._pairs(inst, s, a, False)[1:])
        self._cover(inst, a, b, LEVELS[-1], acc)
        acc.add_pairs(*self._pairs(inst, b, e, False)[1:])
        return acc

    def figures(self, instrument: Union[int, str, None] = None, start: Time = None,
                end: Time = None) -> Figures:
        """The figures of [start, end): the whole summary rows inside it and the
        pairs at its two ends, so that a week costs a few hundred rows. They
        are those of the window's pairs (mean, min, max exactly as from the
        samples; sums added exactly, math.fsum), and the number of samples
        whose own pair is in it, as quelta-record --from with --start, --end
        and --json counts them (None when a file of the recording was written
        before the summaries counted them)."""
        with self._snapshot():
            inst = self.instrument(instrument)
            s, e = self._window(inst, start, end)
            acc = self._tally(inst, s, e)
        return acc.figures(inst.tick, self._counts_samples)

    def columns(self, instrument: Union[int, str, None] = None, start: Time = None,
                end: Time = None, n: int = 1000) -> PlotColumns:
        """[start, end) cut into n columns of equal device time, with the min,
        max and mean current of each, for a plot. Columns narrower than a
        summary row of the finest level (16**3 device time units, 41 ms at
        10 µs; 16**4, 0.66 s, in a store written before it had that level, or
        a recording with such a part) come from the pairs, exactly. Wider ones
        come from the rows of the coarsest level with at least 16 in a column
        (or of the finest), each counted in the column it begins in, so that a
        column's edges move by less than a row and a column is never narrower
        than a row; the first and the last column are exact."""
        if isinstance(n, bool) or not isinstance(n, int) or n < 1:
            raise ArgumentError(f"columns() takes n, a number of columns of 1 or more, not {n!r}")
        with self._snapshot():
            inst = self.instrument(instrument)
            s, e = self._window(inst, start, end)
            width = (e - s) / n if e > s else 0.0
            starts = array("d", (s + i * width for i in range(n)))
            ends = array("d", list(starts[1:]) + [e])
            tallies = [_Tally() for _ in range(n)]
            if 0 < width < 16 ** self._finest:
                times, currents, _ = self._pairs(inst, s, e, False)
                cut = [bisect.bisect_left(times, t) for t in starts] + [len(times)]
                for i in range(n):
                    tallies[i].add_pairs(currents[cut[i]:cut[i + 1]], squares=False)
            elif width > 0:
                tallies[0] = self._tally(inst, s, ends[0])
                if n > 1:
                    tallies[-1] = self._tally(inst, starts[-1], e)
                self._rows_in_columns(inst, starts, width, tallies)
        nan = math.nan
        return PlotColumns(
            starts, ends,
            array("d", (t.min if t.count else nan for t in tallies)),
            array("d", (t.max if t.count else nan for t in tallies)),
            array("d", (t.total() / t.count if t.count else nan for t in tallies)))

    def _rows_in_columns(self, inst: Instrument, starts: array, width: float,
                         tallies: List[_Tally]) -> None:
        """Adds the summary rows that begin in the columns between the first
        and the last to the column each begins in."""
        n = len(starts)
        if n < 3:
            return
        level = self._finest
        while level < LEVELS[-1] and 16 ** (level + 2) <= width:
            level += 1
        size = 16 ** level
        lo, hi = math.ceil(starts[1] / size), math.ceil(starts[-1] / size)
        for p in self._parts:
            # Added up by SQLite, column by column: a day is 131,072 rows of the
            # finest level, too many to take one by one for a plot.
            for column, count, low, high, total in p.query(
                    "SELECT CAST((bucket * ? - ?) / ? AS INTEGER) AS c, sum(count), min(min), "
                    "max(max), sum(sum) FROM summaries WHERE instrument = ? AND level = ? "
                    "AND bucket >= ? AND bucket < ? AND count > 0 GROUP BY c",
                    (size, starts[0], width, inst.number, level, lo, hi)):
                if not isinstance(count, int) or not isinstance(column, int):
                    raise p.error(f"damaged store: summary rows of level {level} count "
                                  f"{count!r} pairs")
                low, high, total = (_number(v, f"a summary row of level {level}", p)
                                    for v in (low, high, total))
                tallies[min(n - 2, max(1, column))].add_row(count, low, high, total, 0.0)

    # Transactions and closing ---------------------------------------------

    @contextlib.contextmanager
    def _snapshot(self) -> Iterator[None]:
        """One read transaction in every file, so that the blocks and the
        summaries a call reads are those of one commit of a store being written."""
        begun: List[_Part] = []
        self._lock.acquire()
        try:
            if self._closed:
                path = self._parts[0].path
                raise RecordingError(f"{path}: the recording was closed; open it again with "
                                     f"quelta.open_recording({path!r})", path)
            for p in self._parts:
                try:
                    p.db.execute("BEGIN")
                except sqlite3.Error as e:
                    raise p.error(f"cannot be read ({e})") from None
                begun.append(p)
            self._refresh()
            yield
        finally:
            for p in begun:
                try:
                    p.db.execute("COMMIT")
                except sqlite3.Error:
                    pass
            self._lock.release()

    def close(self) -> None:
        """Closes the files; may be called again."""
        self._closed = True
        for p in self._parts:
            p.close()

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return (f"<quelta.Recording {self._parts[0].path}"
                f"{f' and {len(self._parts) - 1} more parts' if len(self._parts) > 1 else ''}: "
                f"{len(self._instruments)} instrument(s), "
                f"{'complete' if self.complete else 'not ended cleanly'}>")


def _utc_numpy(c: ClockFit, times: array) -> array:
    """_interpolate over a column of device times with numpy, to the same ns."""
    np = _numpy
    t = np.frombuffer(times, np.float64)
    xs = np.frombuffer(c.times, np.float64)
    ys = np.frombuffer(c.utc_ns, np.int64)
    j = np.clip(np.searchsorted(xs, t, "right"), 1, len(xs) - 1)
    x0, x1, y0, y1 = xs[j - 1], xs[j], ys[j - 1], ys[j]
    with np.errstate(divide="ignore", invalid="ignore"):
        delta = np.where(x1 != x0, (t - x0) * (y1 - y0).astype(np.float64) / (x1 - x0), 0.0)
    out = array("q")
    out.frombytes((y0 + np.round(delta).astype(np.int64)).astype("=i8").tobytes())
    return out


def _identity(r: Dict[str, Any]) -> Tuple[Any, ...]:
    # Not the tty: an instrument that came back (--reconnect) may have another.
    return (r["id"], r["port"], r["serial"], r["tick"])


def _interpolate(xs: Sequence[Any], ys: Sequence[Any], i: int, x: float,
                 slope: float) -> Any:
    """ys at x, linearly between the rows around it (i: the first row past x),
    beyond the rows from the two at that end; one row alone with slope.
    Integer ys (ns) come out rounded to integers, with no precision lost to
    their size."""
    n = len(xs)
    if n == 1:
        y0, delta = ys[0], (x - xs[0]) * slope
    else:
        j = min(max(i, 1), n - 1)
        x0, x1, y0, y1 = xs[j - 1], xs[j], ys[j - 1], ys[j]
        delta = (x - x0) * (y1 - y0) / (x1 - x0) if x1 != x0 else 0.0
    return y0 + round(delta) if isinstance(y0, int) else y0 + delta


class _Tally:
    """Count, least, greatest and exact sums of currents over pairs and summary rows."""

    def __init__(self) -> None:
        self.count = 0
        self.min = math.inf
        self.max = -math.inf
        self.sums: List[float] = []
        self.squares: List[float] = []
        self.samples = 0  # samples whose own pair was added

    def add_pairs(self, currents: Sequence[float], own: int = 0, squares: bool = True) -> None:
        self.samples += own
        if not currents:
            return
        self.count += len(currents)
        self.min = min(self.min, min(currents))
        self.max = max(self.max, max(currents))
        self.sums.append(math.fsum(currents))
        if squares:
            self.squares.append(math.fsum(v * v for v in currents))

    def add_row(self, count: int, low: float, high: float, total: float,
                squares: float) -> None:
        self.count += count
        self.min = min(self.min, low)
        self.max = max(self.max, high)
        self.sums.append(total)
        self.squares.append(squares)

    def total(self) -> float:
        return math.fsum(self.sums)

    def figures(self, tick: float, counts_samples: bool) -> Figures:
        total = self.total()
        samples = self.samples if counts_samples else None
        if not self.count:
            return Figures(0, None, None, None, None, 0.0, samples)
        mean = total / self.count
        variance = math.fsum(self.squares) / self.count - mean * mean
        return Figures(self.count, mean * 1e-6, self.min * 1e-6, self.max * 1e-6,
                       math.sqrt(max(variance, 0.0)) * 1e-6, total * tick * 1e-6, samples)
