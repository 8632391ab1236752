"""Writes a recording store (FILE.qrec, quelta-record's --store) from pairs
in memory, with the standard library alone: the pytest plugin leaves the
trace of a failing block this way, for quelta-record --from and any reader
of the format (docs/recording-store.md).

Pairs come as columns (device times, µA) without the sample boundaries the
library knew, so each pair is a group of its own: compact when its current
is a whole number of nA that reads back bit for bit, explicit otherwise. Each
pair is thus a sample's own, and a summary row counts as many samples as pairs.
"""

import datetime
import json
import math
import os
import sqlite3
import struct
import zlib
from typing import Dict, List, Optional, Sequence, Tuple

APPLICATION_ID = 0x71726563  # "qrec"
FORMAT = 1
LEVELS = range(3, 10)  # summaries cover 16**level device time units
BOUNDARY = 16 ** 4  # a block never spans a multiple of this
BLOCK_PAIRS = 100_000  # about a second at the simulator's tick

SCHEMA = """
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE instruments(id INTEGER PRIMARY KEY, port TEXT, tty TEXT, label TEXT,
    firmware TEXT, serial TEXT, tick REAL, settings TEXT, started_at TEXT, ended_at TEXT,
    end_state TEXT, end_reason TEXT, samples INTEGER, lost INTEGER, discarded INTEGER);
CREATE TABLE blocks(instrument INTEGER, seq INTEGER, first_time REAL, last_time REAL,
    groups INTEGER, pairs INTEGER, base_time INTEGER, base_code INTEGER, prev_time REAL,
    prev_current REAL, data BLOB, PRIMARY KEY (instrument, seq));
CREATE INDEX blocks_by_time ON blocks(instrument, last_time);
CREATE TABLE summaries(instrument INTEGER, level INTEGER, bucket INTEGER, count INTEGER,
    min REAL, max REAL, sum REAL, sum_squares REAL, samples INTEGER,
    PRIMARY KEY (instrument, level, bucket)) WITHOUT ROWID;
CREATE TABLE gaps(instrument INTEGER, last_time REAL, next_time REAL, went_at TEXT,
    back_at TEXT, seconds REAL);
CREATE TABLE counts(instrument INTEGER, time REAL, samples INTEGER, lost INTEGER,
    discarded INTEGER);
CREATE TABLE clock(instrument INTEGER, time REAL, utc_ns INTEGER, mono_ns INTEGER);
"""


def utc(ns: Optional[int] = None) -> str:
    """ISO 8601 UTC with µs and a Z, as the store's host times are."""
    zone = datetime.timezone.utc
    when = datetime.datetime.now(zone) if ns is None else datetime.datetime.fromtimestamp(
        ns / 1e9, zone)
    return when.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def _zig(v: int) -> int:
    return ((v << 1) ^ (v >> 31)) & 0xFFFFFFFF


def _planes(values: Sequence[int]) -> bytes:
    """Unsigned 32-bit values in four byte planes, the lowest bytes first."""
    raw = struct.pack(f"<{len(values)}I", *values)
    return b"".join(raw[k::4] for k in range(4))


def _fits(delta: int) -> bool:
    return -(1 << 31) <= delta < (1 << 31)


def encode(times: Sequence[float], currents: Sequence[float], base_time: int,
           base_code: int, prev: Tuple[Optional[float], Optional[float]] = (None, None)) -> bytes:
    """The block codec's data for these pairs, one group each, with the
    trailer that repeats the row's columns the pairs depend on (prev: the
    pair before the block's first, or Nones)."""
    n = len(times)
    dt: List[int] = []
    dv: List[int] = []
    flags = bytearray(n)
    extra = bytearray()
    t_prev, k_prev = base_time, base_code
    for i in range(n):
        t, c = times[i], currents[i]
        code = round(c * 1000) if math.isfinite(c) and abs(c) < 1e15 else None
        compact = (t == int(t) and code is not None and code / 1000 == c
                   and _fits(int(t) - t_prev) and _fits(code - k_prev))
        if compact:
            dt.append(_zig(int(t) - t_prev))
            dv.append(_zig(code - k_prev))
            t_prev, k_prev = int(t), code
        else:  # the pair itself; the delta chain stands still
            dt.append(0)
            dv.append(0)
            flags[i] = 1
            extra += struct.pack("<dd", t, c)
    body = _planes(dt) + _planes(dv) + _planes([1] * n) + bytes(flags) + bytes(extra)
    nan = float("nan")
    trailer = struct.pack("<qqdddd", base_time, base_code,
                          nan if prev[0] is None else prev[0], nan if prev[1] is None else prev[1],
                          times[0], times[-1])
    return zlib.compress(body + trailer)


def _blocks(times: Sequence[float]) -> List[Tuple[int, int]]:
    """[start, end) of each block: at most BLOCK_PAIRS pairs, none across a
    gap or a multiple of BOUNDARY."""
    spans = []
    start = 0
    for i in range(1, len(times) + 1):
        if i == len(times) or i - start >= BLOCK_PAIRS or times[i] != times[i - 1] + 1 or \
                times[i] // BOUNDARY != times[i - 1] // BOUNDARY:
            spans.append((start, i))
            start = i
    return spans


def _summaries(times: Sequence[float], currents: Sequence[float]) -> Dict[Tuple[int, int], list]:
    """{(level, bucket): [count, min, max, sum, sum_squares, samples]}."""
    rows: Dict[Tuple[int, int], list] = {}
    for t, c in zip(times, currents):
        for level in LEVELS:
            key = (level, int(t // 16 ** level))
            row = rows.get(key)
            if row is None:
                rows[key] = [1, c, c, c, c * c, 1]
            else:
                row[0] += 1
                if c < row[1]:
                    row[1] = c
                if c > row[2]:
                    row[2] = c
                row[3] += c
                row[4] += c * c
                row[5] += 1  # every pair is a group of its own, a sample's own pair
    return rows


def write(path: str, times: Sequence[float], currents: Sequence[float], *, port: str, tty: str,
          label: str, firmware: str, tick: float, settings: Dict[str, object], samples: int,
          lost: int, discarded: int, writer: str,
          clock: Sequence[Tuple[float, int, int]] = (),
          started_ns: Optional[int] = None, ended_ns: Optional[int] = None) -> None:
    """A store of one instrument's pairs at path (replaced if there); clock
    rows are (device time, utc_ns, mono_ns)."""
    scratch = f"{path}.tmp"
    for leftover in (scratch, scratch + "-wal", scratch + "-shm"):
        if os.path.exists(leftover):
            os.remove(leftover)
    db = sqlite3.connect(scratch)
    try:
        db.execute(f"PRAGMA application_id = {APPLICATION_ID}")
        db.execute(f"PRAGMA user_version = {FORMAT}")
        db.execute("PRAGMA journal_mode = WAL")
        db.execute("PRAGMA synchronous = FULL")
        with db:
            db.executescript(SCHEMA)
            db.executemany("INSERT INTO meta VALUES (?, ?)", [
                ("format", str(FORMAT)), ("writer", writer), ("created_at", utc())])
            db.execute(
                "INSERT INTO instruments VALUES (1, ?, ?, ?, ?, NULL, ?, ?, ?, ?, 'stopped', "
                "'duration', ?, ?, ?)",
                (port, tty, label, firmware, tick, json.dumps(settings),
                 None if started_ns is None else utc(started_ns),
                 None if ended_ns is None else utc(ended_ns), samples, lost, discarded))
            for seq, (a, b) in enumerate(_blocks(times)):
                base_time = int(times[a])
                code = currents[a] * 1000
                base_code = round(code) if math.isfinite(code) and abs(code) < 1e15 else 0
                prev = (times[a - 1], currents[a - 1]) if a else (None, None)
                db.execute("INSERT INTO blocks VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           (seq, times[a], times[b - 1], b - a, b - a, base_time, base_code,
                            prev[0], prev[1], encode(times[a:b], currents[a:b], base_time,
                                                     base_code, prev)))
            db.executemany("INSERT INTO summaries VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?)",
                           [(level, bucket, *row) for (level, bucket), row in
                            sorted(_summaries(times, currents).items())])
            db.executemany("INSERT INTO clock VALUES (1, ?, ?, ?)", list(clock))
            db.execute("INSERT INTO meta VALUES ('closed_at', ?)", (utc(),))
    finally:
        db.close()  # the last connection checkpoints the log and removes it
    os.replace(scratch, path)
