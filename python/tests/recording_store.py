"""Stores written as docs/recording-store.md lays them out, by a writer of the
tests' own, so that the reader's cases (explicit groups, gaps, parts, high
summary levels, damage) are tested without the recorder, whose own stores
test_recording_record.py reads. Both layouts: the summaries of levels 3 to 9
with a samples column ("new"), or of levels 4 to 9 without it ("old", the
stores written before)."""

import json
import math
import sqlite3
import struct
import zlib

TABLES = """
PRAGMA journal_mode = WAL;
PRAGMA application_id = 1903322467;
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE instruments(id INTEGER PRIMARY KEY, port TEXT, tty TEXT, label TEXT,
    firmware TEXT, serial TEXT, tick REAL, settings TEXT, started_at TEXT, ended_at TEXT,
    end_state TEXT, end_reason TEXT, samples INTEGER, lost INTEGER, discarded INTEGER);
CREATE TABLE blocks(instrument INTEGER, seq INTEGER, first_time REAL, last_time REAL,
    groups INTEGER, pairs INTEGER, base_time INTEGER, base_code INTEGER, prev_time REAL,
    prev_current REAL, data BLOB, PRIMARY KEY (instrument, seq));
CREATE INDEX blocks_by_time ON blocks(instrument, last_time);
CREATE TABLE summaries(instrument INTEGER, level INTEGER, bucket INTEGER, count INTEGER,
    min REAL, max REAL, sum REAL, sum_squares REAL{samples}, PRIMARY KEY (instrument, level,
    bucket)) WITHOUT ROWID;
CREATE TABLE gaps(instrument INTEGER, last_time REAL, next_time REAL, went_at TEXT,
    back_at TEXT, seconds REAL);
CREATE TABLE counts(instrument INTEGER, time REAL, samples INTEGER, lost INTEGER,
    discarded INTEGER);
CREATE TABLE clock(instrument INTEGER, time REAL, utc_ns INTEGER, mono_ns INTEGER);
"""

LAYOUTS = {"new": (range(3, 10), ", samples INTEGER"), "old": (range(4, 10), "")}

TICK = 1e-5
UTC0 = 1_830_000_000 * 10**9  # 2027-12-27, ns


def zig(v):
    return ((v << 1) ^ (v >> 63)) & 0xFFFFFFFF


def planes(values):
    raw = struct.pack(f"<{len(values)}I", *values)
    return b"".join(raw[k::4] for k in range(4))


def interpolated(p, c, t, k, span):
    """The pairs the reader makes of a compact group."""
    v = k / 1000
    step = (v - c) / span
    out = []
    for j in range(1, span):
        c += step
        out.append((p + j, c))
    return out + [(float(t), v)]


def groups_of(samples, gap_after=()):
    """Groups as the library hands them out for samples (time, code in nA):
    the interpolated pairs since the sample before, then the sample's own;
    no pairs before the first sample and across a gap (after the sample
    indices in gap_after)."""
    out = []
    p = None
    for i, (t, k) in enumerate(samples):
        if p is None or t - p[0] == 1:
            out.append(([(float(t), k / 1000)], False))
        else:
            out.append((interpolated(p[0], p[1], t, k, int(t - p[0])), False))
        p = out[-1][0][-1]
        if i in gap_after:
            p = None
    return out


def encode(groups, prev):
    """A block of groups [(pairs, open)], prev the pair before (or None):
    (row columns, the pair it ends with)."""
    dt, dv, span, flags, extra = [], [], [], bytearray(), []
    base_time = int(groups[0][0][-1][0])
    base_code = 0
    lt, lk = base_time, base_code
    p = prev
    for pairs, open_ in groups:
        t, v = pairs[-1]
        k = round(v * 1000)
        compact = (not open_ and t == int(t) and k / 1000 == v
                   and (len(pairs) == 1 or p is not None
                        and interpolated(p[0], p[1], int(t), k, len(pairs)) == pairs))
        if not compact:
            flags.append(1 | (2 if open_ else 0))
            for pair in pairs:
                extra += pair
            t, k = int(t), k  # take no part beyond the chain
        else:
            flags.append(0)
        dt.append(zig(int(t) - lt))
        dv.append(zig(k - lk))
        lt, lk = int(t), k
        span.append(len(pairs))
        p = pairs[-1]
    first, last = groups[0][0][0][0], groups[-1][0][-1][0]
    before = (math.nan, math.nan) if prev is None else prev
    data = (planes(dt) + planes(dv) + planes(span) + bytes(flags)
            + struct.pack(f"<{len(extra)}d", *extra)
            + struct.pack("<qqdddd", base_time, base_code, *before, first, last))
    row = (first, last, len(groups), sum(span), base_time, base_code,
           None if prev is None else prev[0], None if prev is None else prev[1],
           zlib.compress(data))
    return row, p


def summaries(groups, levels):
    """{(level, bucket): [count, min, max, sum, sum_squares, samples]} of the
    groups' pairs, samples counting the last pairs of the groups that are not
    open."""
    out = {}
    for pairs, open_ in groups:
        for i, (t, v) in enumerate(pairs):
            own = 1 if i == len(pairs) - 1 and not open_ else 0
            for level in levels:
                key = (level, math.floor(t / 16 ** level))
                row = out.get(key)
                if row is None:
                    out[key] = [1, v, v, v, v * v, own]
                else:
                    row[0] += 1
                    row[1] = min(row[1], v)
                    row[2] = max(row[2], v)
                    row[3] += v
                    row[4] += v * v
                    row[5] += own
    return out


def write(path, groups, block_groups=4000, part=None, closed=True, instruments=1,
          gaps=(), clock=True, user_version=1, prev=None, seq=0, clock_origin=1000,
          layout="new"):
    """A store of groups for each instrument (the same for all); blocks of
    block_groups groups, cut at gaps (a group of span 1 after a jump in time)
    and at level-4 boundaries; summaries of the layout ("new" or "old").
    Returns the pair it ends with."""
    levels, samples_column = LAYOUTS[layout]
    db = sqlite3.connect(path)
    db.executescript(TABLES.format(samples=samples_column))
    db.execute(f"PRAGMA user_version = {user_version}")
    db.executemany("INSERT INTO meta VALUES (?, ?)", [
        ("format", str(user_version)), ("writer", "tests"),
        ("created_at", "2027-01-04T03:12:00.000000Z")]
        + ([("part", str(part))] if part is not None else [])
        + ([("closed_at", "2027-01-04T04:12:00.000000Z")] if closed else []))
    settings = json.dumps({"type": 0, "mode": None, "voltage": None, "power": None,
                           "noise_restrain": 0, "discharge": True, "supply": 3.3})
    pairs = [pair for g, _ in groups for pair in g]
    sums = summaries(groups, levels)
    summary_columns = 6 if samples_column else 5
    sums = {key: row[:summary_columns] for key, row in sums.items()}
    ended = prev
    for n in range(1, instruments + 1):
        db.execute("INSERT INTO instruments VALUES (?, ?, ?, ?, '103', ?, ?, ?, ?, ?, ?, ?, ?, "
                   "0, 0)",
                   (n, f"/dev/serial/by-id/usb-{n}", f"/dev/ttyUSB{n}", f"ttyUSB{n}",
                    f"SN{n}", TICK, settings, "2027-01-04T03:12:00.000000Z",
                    "2027-01-04T04:12:00.000000Z" if closed else None,
                    "stopped" if closed else None, "duration" if closed else None,
                    len(groups)))
        blocks, last = [], prev
        for g in groups:
            first = g[0][0][0]
            jump = last is not None and len(g[0]) == 1 and first != last[0] + 1
            if (not blocks or jump or len(blocks[-1][1]) >= block_groups
                    or g[0][-1][0] // 16**4 != blocks[-1][1][0][0][-1][0] // 16**4):
                blocks.append((None if jump else last, []))
            blocks[-1][1].append(g)
            last = g[0][-1]
        for s, (before, cut) in enumerate(blocks, seq):
            row, p = encode(cut, before)
            db.execute("INSERT INTO blocks VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       (n, s) + row)
        ended = p
        db.executemany(f"INSERT INTO summaries VALUES (?, ?, ?{', ?' * summary_columns})",
                       [(n, level, bucket, *row) for (level, bucket), row in sums.items()])
        db.executemany("INSERT INTO gaps VALUES (?, ?, ?, ?, ?, ?)",
                       [(n, a, b, "2027-01-04T03:13:00.000000Z", "2027-01-04T03:13:05.000000Z",
                         5.0) for a, b in gaps])
        if clock:
            # One row a second from clock_origin, the device running 20 ppm fast.
            t = clock_origin
            while t <= pairs[-1][0] + 100000:
                db.execute("INSERT INTO clock VALUES (?, ?, ?, ?)",
                           (n, t, UTC0 + round((t - clock_origin) * TICK * 1e9 / 1.00002), 0))
                t += 100000
    db.commit()
    db.close()
    return ended
