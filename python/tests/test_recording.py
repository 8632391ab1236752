"""quelta.open_recording on stores laid out as docs/recording-store.md says,
written by the tests' own writer (recording_store.py): every kind of group
read back exactly, figures from the summaries against brute force on random
windows up to the high levels, plot columns, parts, times, stores of the
layout before the samples column and level 3, and files that are missing,
foreign, newer, truncated or overwritten."""

import bisect
import datetime
import math
import os
import random
import shutil
import sqlite3
import subprocess
import tempfile
import unittest
import struct
import zlib

import recording_store as store
import support
from support import quelta

TICK = store.TICK


def signal(first, units, rng, explicit_every=0):
    """Samples (time, code in nA) every 8 or 9 units from first over units,
    as the simulator sends them: a noisy sawtooth in µA."""
    out, t = [], first
    while t < first + units:
        out.append((t, 150_000 + (t % 5000) * 40 + rng.randrange(-3000, 3000)))
        t += rng.choice((8, 9))
    return out


def burst(first, units, rng):
    """Groups of a burst of samples, with a few that interpolation does not
    give back (explicit groups) and a sample off the nA grid."""
    groups = store.groups_of(signal(first, units, rng))
    for i in range(5, len(groups), 997):
        pairs = list(groups[i][0])
        if len(pairs) > 2:
            t, v = pairs[1]
            pairs[1] = (t, v + 0.25)  # not what the interpolation makes
        groups[i] = (pairs, False)
    t, v = groups[3][0][-1]
    groups[3] = (groups[3][0][:-1] + [(t, v + 1e-7)], False)
    return groups


def pairs_of(groups):
    return [p for g, _ in groups for p in g]


def own_of(groups):
    return [g[-1] for g, open_ in groups if not open_]


def samples_in(own_times, s, e):
    """The samples whose own pair is in [s, e), of their sorted times."""
    return bisect.bisect_left(own_times, e) - bisect.bisect_left(own_times, s) if s < e else 0


def level_of_columns(width, finest):
    """The summary level columns of this width come from, as columns()
    promises: the coarsest with at least 16 rows in a column, or the finest
    (3, or 4 in a store of the old layout); None below a row of it."""
    if width < 16 ** finest:
        return None
    level = finest
    while level < 9 and 16 * 16 ** (level + 1) <= width:
        level += 1
    return level


def expected_columns(pairs, starts, ends, finest):
    """(min, max, mean) of each column by brute force: the first and last
    exact, the others of the summary rows that begin in them (their edges
    moved up to the next row's start), or exact below a row."""
    times = [t for t, _ in pairs]
    n = len(starts)
    level = level_of_columns(ends[0] - starts[0], finest)
    out = []
    for i in range(n):
        a, b = starts[i], ends[i]
        if level is not None and 0 < i < n - 1:
            size = 16 ** level
            a, b = math.ceil(a / size) * size, math.ceil(b / size) * size
        vs = [v for _, v in pairs[bisect.bisect_left(times, a):bisect.bisect_left(times, b)]]
        out.append((min(vs), max(vs), math.fsum(vs) / len(vs)) if vs else None)
    return out


def same_columns(test, cols, want):
    test.assertEqual(len(cols.mean), len(want))
    for i, w in enumerate(want):
        with test.subTest(column=i):
            if w is None:
                test.assertTrue(math.isnan(cols.min[i]) and math.isnan(cols.mean[i]))
                continue
            test.assertEqual((cols.min[i], cols.max[i]), w[:2])
            test.assertAlmostEqual(cols.mean[i], w[2], delta=abs(w[2]) * 1e-12)


def brute(pairs, s, e):
    vs = [v for t, v in pairs if s <= t < e]
    if not vs:
        return None
    total = math.fsum(vs)
    mean = total / len(vs)
    var = math.fsum((v - mean) ** 2 for v in vs) / len(vs)
    return len(vs), mean * 1e-6, min(vs) * 1e-6, max(vs) * 1e-6, math.sqrt(var) * 1e-6, \
        total * TICK * 1e-6


def same_figures(test, f, want):
    """Figures against brute force's (pairs, mean_A, min_A, max_A, std_A,
    charge_C): the count, min and max exactly, the sums to 1e-12; the standard
    deviation comes from a difference of sums (of squares, and of the mean's
    square), so to 1e-12 of the mean square."""
    test.assertEqual((f.pairs, f.min_A, f.max_A), (want[0], want[2], want[3]))
    test.assertAlmostEqual(f.mean_A, want[1], delta=abs(want[1]) * 1e-12)
    test.assertAlmostEqual(f.charge_C, want[5], delta=abs(want[5]) * 1e-12)
    test.assertAlmostEqual(f.std_A ** 2, want[4] ** 2, delta=(want[1] ** 2 + want[4] ** 2) * 1e-12)


class Stores(unittest.TestCase):
    """Three bursts far apart in device time (so that windows cover whole rows
    of levels 4 to 7), the second after a gap, the last ending in an open
    group; in one file and in two parts, of the layout with level 3 and the
    samples column, of the old one, and in parts of both."""

    @classmethod
    def setUpClass(cls):
        rng = random.Random(28)
        cls.dir = tempfile.mkdtemp(prefix="quelta-recording-")
        a = burst(1000, 150_000, rng)
        b = burst(3 * 16**6 + 12345, 100_000, rng)
        c = burst(16**7 + 5, 100_000, rng)
        # The last group is cut off by the end: interpolated pairs only.
        t, v = c[-2][0][-1]
        c[-1] = ([(t + j, v) for j in (1, 2, 3)], True)
        cls.groups = a + b + c
        cls.pairs = pairs_of(cls.groups)
        cls.own_times = [t for t, _ in own_of(cls.groups)]
        cls.gaps = [(a[-1][0][-1][0], b[0][0][0][0]), (b[-1][0][-1][0], c[0][0][0][0])]
        cls.path = os.path.join(cls.dir, "run.qrec")
        store.write(cls.path, cls.groups, gaps=cls.gaps)
        # The same recording in two parts, cut in the middle of the first burst
        # (inside a level-4 bucket, so that rows of it are in both files).
        cut = len(a) // 2
        cls.parts = [os.path.join(cls.dir, f"run-{n}.qrec") for n in (1, 2)]
        end = store.write(cls.parts[0], cls.groups[:cut], part=1, closed=False)
        store.write(cls.parts[1], cls.groups[cut:], part=2, prev=end, gaps=cls.gaps)
        cls.old = os.path.join(cls.dir, "old.qrec")
        store.write(cls.old, cls.groups, gaps=cls.gaps, layout="old")
        cls.old_parts = [os.path.join(cls.dir, "old-1.qrec"), os.path.join(cls.dir, "old-2.qrec")]
        store.write(cls.old_parts[0], cls.groups[:cut], part=1, closed=False, layout="old")
        store.write(cls.old_parts[1], cls.groups[cut:], part=2, prev=end, gaps=cls.gaps,
                    layout="old")
        # A recording whose first part was written before the samples column.
        cls.mixed = [cls.old_parts[0], cls.parts[1]]
        cls.layouts = [(cls.path, "new"), (cls.parts, "new"), (cls.old, "old"),
                       (cls.old_parts, "old"), (cls.mixed, "old")]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def open(self, path=None):
        rec = quelta.open_recording(path or self.path)
        self.addCleanup(rec.close)
        return rec

    def test_samples_are_every_pair_written_and_raw_the_samples_own(self):
        pattern = os.path.join(self.dir, "run-*.qrec")
        for paths in (self.path, self.parts, list(reversed(self.parts)), pattern):
            with self.subTest(paths=paths):
                rec = self.open(paths)
                got = rec.samples()
                self.assertEqual(list(zip(got.times, got.currents)), self.pairs)
                raw = rec.samples(raw=True)
                self.assertEqual(list(zip(raw.times, raw.currents)), own_of(self.groups))
                self.assertEqual(len(got.utc_ns), len(got.times))

    def test_a_window_of_samples_is_half_open(self):
        rec = self.open()
        rng = random.Random(1)
        for _ in range(20):
            s = rng.uniform(0, 200_000)
            e = s + rng.uniform(0, 100_000)
            got = rec.samples(1, s, e)
            self.assertEqual(list(zip(got.times, got.currents)),
                             [p for p in self.pairs if s <= p[0] < e])

    def test_figures_equal_brute_force_on_random_windows(self):
        ends = (0, self.pairs[-1][0] + 1)
        rng = random.Random(2)
        windows = [ends, (0, 16**7), (16**6, 16**7 + 50_000), (65536, 3 * 65536),
                   (4096 * 3, 4096 * 30), (1000.5, 1001)]
        windows += [sorted(rng.uniform(*ends) for _ in range(2)) for _ in range(12)]
        windows += [sorted(rng.uniform(0, 300_000) for _ in range(2)) for _ in range(12)]
        for paths, layout in self.layouts:
            rec = self.open(paths)
            for s, e in windows:
                with self.subTest(paths=paths, window=(s, e)):
                    f = rec.figures(1, s, e)
                    # The old layout knows the pairs' figures but not the samples.
                    samples = samples_in(self.own_times, s, e) if layout == "new" else None
                    self.assertEqual(f.samples, samples)
                    want = brute(self.pairs, s, e)
                    if want is None:
                        self.assertEqual(f, quelta.Figures(0, None, None, None, None, 0.0,
                                                           samples))
                        continue
                    same_figures(self, f, want)

    def test_figures_of_the_whole_file_take_few_rows(self):
        rec = self.open()
        calls = []
        part = rec._parts[0]
        original = part.query
        part.query = lambda sql, args=(): calls.append(sql) or original(sql, args)
        rec.figures(1, 16**6, 16**7 + 50_000)
        self.assertLess(len(calls), 40)

    def test_columns_against_brute_force(self):
        # Widths below a level-3 row, between a level-3 and a level-4 row
        # (from the pairs in the old layout, from level-3 rows in the new),
        # and wider, up to level 5; windows off the rows' edges.
        end = self.pairs[-1][0] + 1
        cases = [(1000.5, 21000.5, 10), (1234.25, 141234.25, 20), (500.75, 150000, 3),
                 (1000.5, 1000.5 + 16**4 * 40, 40), (0, end, 500), (0, end, 40), (0, end, 4),
                 (2000, 90000, 1), (2000, 90000, 2)]
        for paths, layout in self.layouts:
            rec = self.open(paths)
            finest = 3 if layout == "new" else 4
            for s, e, n in cases:
                with self.subTest(paths=paths, window=(s, e), n=n):
                    cols = rec.columns(1, s, e, n)
                    self.assertEqual((cols.starts[0], cols.ends[-1]), (s, e))
                    want = expected_columns(self.pairs, cols.starts, cols.ends, finest)
                    same_columns(self, cols, want)
        # The new layout's level 3 shows: from its rows, columns of 7000 units
        # are not those of the pairs (that the old layout gives).
        new = self.open().columns(1, 1234.25, 141234.25, 20)
        old = self.open(self.old).columns(1, 1234.25, 141234.25, 20)
        self.assertNotEqual(list(new.min), list(old.min))

    def test_columns_of_the_whole_span(self):
        rec = self.open()
        whole = rec.columns(n=500)
        self.assertEqual(len(whole.mean), 500)
        empty = [i for i in range(500) if math.isnan(whole.mean[i])]
        self.assertGreater(len(empty), 400, "the gaps are empty columns")
        f = rec.figures()
        full = [i for i in range(500) if i not in empty]
        self.assertEqual(min(whole.min[i] for i in full) * 1e-6, f.min_A)
        self.assertEqual(max(whole.max[i] for i in full) * 1e-6, f.max_A)
        for i in full:
            self.assertLessEqual(whole.min[i], whole.mean[i])
            self.assertLessEqual(whole.mean[i], whole.max[i])
        for i in (0, 499):  # the edges of the window exact
            vs = [v for t, v in self.pairs if whole.starts[i] <= t < whole.ends[i]]
            self.assertEqual((whole.min[i], whole.max[i]), (min(vs), max(vs)))
            self.assertAlmostEqual(whole.mean[i], math.fsum(vs) / len(vs), delta=1e-9)

    def test_numpy_decodes_the_same_pairs(self):
        same_decoding(self, self.path, *self.parts)

    def test_instruments_span_gaps_and_completeness(self):
        rec = self.open()
        (inst,) = rec.instruments
        self.assertEqual((inst.number, inst.port, inst.tty, inst.serial, inst.tick),
                         (1, "/dev/serial/by-id/usb-1", "/dev/ttyUSB1", "SN1", TICK))
        self.assertEqual(inst.settings["supply"], 3.3)
        self.assertTrue(rec.complete)
        span = rec.span()
        self.assertEqual((span.start, span.end), (self.pairs[0][0], self.pairs[-1][0] + 1))
        self.assertAlmostEqual(span.duration_s, (span.end - span.start) * TICK)
        self.assertEqual([(g.last_time, g.next_time) for g in rec.gaps()], self.gaps)
        parts = self.open(self.parts)
        self.assertFalse(parts.complete, "the first part was not closed")
        self.assertEqual(parts.span(), span)
        self.assertEqual(parts.gaps(), rec.gaps())

    def test_times_as_durations_utc_and_device_time(self):
        rec = self.open()
        first = self.pairs[0][0]
        start_utc = rec.span().start_utc_ns
        self.assertEqual(start_utc, store.UTC0)
        later = datetime.datetime.fromtimestamp(store.UTC0 / 1e9 + 0.5, datetime.timezone.utc)
        stamp = later.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        cases = [("90ms", first + 9000), ("1.5s", first + 150_000), ("0.3", first + 30_000),
                 ("1m", first + 6_000_000), (datetime.timedelta(seconds=2), first + 200_000),
                 (12345.0, 12345.0), (stamp, first + round(0.5 * 1.00002 / TICK)),
                 (later, first + round(0.5 * 1.00002 / TICK))]
        for given, device in cases:
            with self.subTest(given=given):
                self.assertEqual(rec.window(1, given, None)[0], device)
        for bad in ("soon", "2027-13-04T03:12:00Z", "2027-01-04 03:12:00", "-5s", True,
                    float("nan"), datetime.datetime(2027, 1, 4)):
            with self.subTest(bad=bad), self.assertRaises(quelta.ArgumentError):
                rec.window(1, bad, None)
        got = rec.samples(1, "10ms", "20ms")
        self.assertEqual(got.times[0], first + 1000)
        # 20 ppm fast against the host: 1000 units take 9.9998 ms of UTC.
        self.assertEqual(got.utc_ns[0] - store.UTC0, round(1000 * TICK * 1e9 / 1.00002))

    def test_a_closed_recording_says_so(self):
        rec = quelta.open_recording(self.path)
        rec.close()
        rec.close()
        with self.assertRaisesRegex(quelta.RecordingError, f"^{self.path}: the recording was "
                                    "closed; open it again with quelta.open_recording"):
            rec.figures()

    def test_files_that_are_no_parts_of_one_recording(self):
        other = os.path.join(self.dir, "other-2.qrec")
        store.write(other, self.groups[:100], part=2, instruments=2)
        cases = [([self.parts[0], other], other, "not a part of the recording of "
                  f"{self.parts[0]}: its instruments differ"),
                 ([self.parts[0], self.path], self.path, "not a part of a split recording"),
                 ([self.parts[1], self.parts[1]], self.parts[1], "part 2 twice")]
        for paths, named, message in cases:
            with self.subTest(paths=paths):
                with self.assertRaisesRegex(quelta.RecordingError, f"^{named}: {message}"):
                    quelta.open_recording(paths)

    def test_instruments_are_named_by_number_or_port(self):
        path = os.path.join(self.dir, "two.qrec")
        store.write(path, self.groups[:2000], instruments=2)
        rec = self.open(path)
        self.assertEqual(rec.instrument("/dev/ttyUSB2").number, 2)
        self.assertEqual(rec.instrument("ttyUSB1").number, 1)
        self.assertEqual(rec.figures(2), rec.figures(1))
        with self.assertRaisesRegex(quelta.ArgumentError, "holds 2 instruments: name one"):
            rec.samples()
        with self.assertRaisesRegex(quelta.ArgumentError, r"no instrument 3; it has 1 \(ttyUSB1"):
            rec.samples(3)


def everything(rec):
    s = rec.samples()
    return (list(s.times), list(s.currents), rec.figures(), rec.gaps(), rec.instruments)


def check_damaged(test, intact_path, data, intact, what):
    """Opens a damaged copy of the store at intact_path (whose everything()
    is intact): a RecordingError naming the file, or the pairs as they were
    (and the figures, unless a summary row was changed). Returns "error" or
    "same"."""
    path = intact_path + ".damaged"
    remove_log(path)
    with open(path, "wb") as f:
        f.write(data)
    try:
        with quelta.open_recording(path) as rec:
            got = everything(rec)
    except quelta.RecordingError as e:
        test.assertTrue(str(e).startswith(path + ": "), e)
        return "error"
    test.assertEqual(got[:2], intact[:2], what)
    if got[2] != intact[2]:
        test.assertTrue(summaries_differ(intact_path, path), what)
    return "same"


def summaries_differ(intact_path, path):
    """True when the summaries differ between the files: their rows carry no
    checksum, so damage to a number of one changes the figures."""
    rows = "SELECT * FROM summaries ORDER BY instrument, level, bucket"
    try:
        return (sqlite3.connect(path).execute(rows).fetchall()
                != sqlite3.connect(intact_path).execute(rows).fetchall())
    except sqlite3.Error:
        return False


def remove_log(path):
    """Removes the write-ahead log and its index a copy before left beside path."""
    for suffix in ("-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def retrailed(data, **add):
    """A block's data with numbers added to fields of its trailer."""
    names = ("base_time", "base_code", "prev_time", "prev_current", "first_time", "last_time")
    fields = dict(zip(names, struct.unpack_from("<qqdddd", data, len(data) - 48)))
    for name, value in add.items():
        fields[name] += value
    return zlib.compress(data[:-48] + struct.pack("<qqdddd", *fields.values()))


NUMPY_PYTHON = support.python_with("numpy")

# Decodes every block of a store with numpy and without, and says whether
# the pairs and their marks are the same bit for bit, and their UTC, the
# samples' own pairs and the figures of windows with their ends inside blocks
# (the samples among them).
SAME_DECODING = """
import sqlite3, sys
from array import array
import support
from quelta import recording
columns = ("seq, first_time, last_time, groups, pairs, base_time, base_code, prev_time, "
           "prev_current, data")
numpy, blocks = recording._numpy, 0
for path in sys.argv[1:]:
    for r in sqlite3.connect(path).execute(f"SELECT {columns} FROM blocks"):
        row = recording._BlockRow(path, *r)
        recording._numpy = numpy
        with_numpy = recording._decode(row)
        recording._numpy = None
        without = recording._decode(row)
        assert array("d", with_numpy[0]) == array("d", without[0]), row.seq
        assert array("d", with_numpy[1]).tobytes() == array("d", without[1]).tobytes(), row.seq
        assert bytes(with_numpy[2]) == bytes(without[2]), row.seq
        blocks += 1
    with recording.open_recording(path) as rec:
        for inst in rec.instruments:
            recording._numpy = numpy
            with_numpy = rec.samples(inst.number).utc_ns
            recording._numpy = None
            assert with_numpy == rec.samples(inst.number).utc_ns, path
            recording._numpy = numpy
            with_numpy = rec.samples(inst.number, raw=True)
            recording._numpy = None
            assert with_numpy == rec.samples(inst.number, raw=True), path
            span = rec.span(inst.number)
            for a, b in ((0, 1), (0.123, 0.877), (0.4, 0.45)):
                s, e = (span.start + x * span.units for x in (a, b))
                recording._numpy = numpy
                with_numpy = rec.figures(inst.number, s, e)
                recording._numpy = None
                assert with_numpy == rec.figures(inst.number, s, e), (path, s, e)
print(blocks, "blocks the same")
"""


def same_decoding(test, *paths):
    """Runs SAME_DECODING in an interpreter that has numpy."""
    if NUMPY_PYTHON is None:
        test.skipTest("no python3 with numpy (Debian: python3-numpy)")
    r = subprocess.run([NUMPY_PYTHON, "-c", SAME_DECODING, *paths], capture_output=True,
                       text=True, cwd=os.path.dirname(__file__), env=support.child_env(),
                       timeout=120)
    test.assertEqual(r.returncode, 0, r.stderr)
    test.assertRegex(r.stdout, r"^[1-9]\d* blocks the same\n$")


class Damage(unittest.TestCase):
    """A file that is no store, or a store that is damaged, raises a
    RecordingError naming the file; never another exception, a hang or
    samples that were not written."""

    @classmethod
    def setUpClass(cls):
        rng = random.Random(3)
        cls.dir = tempfile.mkdtemp(prefix="quelta-damage-")
        cls.groups = burst(1000, 300_000, rng)
        cls.path = os.path.join(cls.dir, "run.qrec")
        store.write(cls.path, cls.groups, block_groups=3000)
        with open(cls.path, "rb") as f:
            cls.bytes = f.read()
        with quelta.open_recording(cls.path) as rec:
            cls.intact = everything(rec)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def copy(self, data, name="copy.qrec"):
        path = os.path.join(self.dir, name)
        remove_log(path)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_files_that_are_no_store(self):
        text = self.copy(b"time,current_uA\n1,2\n", "trace.csv")
        empty = self.copy(b"", "empty.qrec")
        other = os.path.join(self.dir, "other.db")
        sqlite3.connect(other).executescript("CREATE TABLE t(x); INSERT INTO t VALUES (1);")
        newer = os.path.join(self.dir, "newer.qrec")
        store.write(newer, self.groups[:100], user_version=2)
        cases = [
            (os.path.join(self.dir, "missing.qrec"), "no such file"),
            (self.dir, "not a file"),
            (text, "not a recording store"),
            (empty, "holds no recording store: an empty file, or a store copied without its "
                    "write-ahead log empty.qrec-wal"),
            (other, "not a recording store"),
            (newer, "a store of format 2, newer than this quelta reads .up to 1.: update"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                with self.assertRaisesRegex(quelta.RecordingError, message) as caught:
                    quelta.open_recording(path)
                self.assertTrue(str(caught.exception).startswith(path + ": "))
                self.assertEqual(caught.exception.path, path)

    def test_damaged_rows(self):
        def damage(sql, *args):
            path = self.copy(self.bytes)
            db = sqlite3.connect(path)
            db.execute(sql, args)
            db.commit()
            db.close()
            return path
        block = sqlite3.connect(self.path).execute(
            "SELECT data FROM blocks WHERE seq = 2").fetchone()[0]
        data = zlib.decompress(block)
        cases = [
            ("UPDATE blocks SET data = ? WHERE seq = 2", block[:-4] + b"abcd", "does not inflate"),
            ("UPDATE blocks SET data = ? WHERE seq = 2", zlib.compress(data[:-16]), "holds"),
            ("UPDATE blocks SET data = ? WHERE seq = 2", zlib.compress(data + b"\0" * 16),
             "holds"),
            ("UPDATE blocks SET base_code = base_code + 1 WHERE seq = 2", None,
             "block 2 has base_code -?\\d+ in its row but -?\\d+ in its data"),
            ("UPDATE blocks SET prev_current = NULL WHERE seq = 2", None,
             "block 2 has prev_current None in its row but"),
            ("UPDATE blocks SET base_time = base_time + 1, data = ? WHERE seq = 2",
             retrailed(data, base_time=1), "does not follow the pair before it"),
            ("UPDATE blocks SET last_time = last_time - 1, data = ? WHERE seq = 2",
             retrailed(data, last_time=-1), "decodes to device times \\d+ to \\d+, not"),
            ("UPDATE blocks SET pairs = pairs + 1 WHERE seq = 2", None, "holds"),
            ("UPDATE blocks SET groups = 0 WHERE seq = 2", None, "impossible sizes"),
            ("UPDATE blocks SET data = NULL WHERE seq = 2", None, "has no data"),
            ("UPDATE blocks SET first_time = (SELECT first_time FROM blocks WHERE seq = 1) "
             "WHERE seq = 2", None, "overlaps block 1"),
            ("UPDATE summaries SET count = 1 << 40", None, "counts 1099511627776 pairs"),
            ("UPDATE instruments SET tick = 'x'", None, "has tick 'x'"),
            ("DROP TABLE gaps", None, "has no table gaps"),
        ]
        for sql, arg, message in cases:
            with self.subTest(sql=sql, message=message):
                path = damage(sql, *([] if arg is None else [arg]))
                with self.assertRaisesRegex(quelta.RecordingError,
                                            f"^{path}: .*{message}"):
                    with quelta.open_recording(path) as rec:
                        everything(rec)
        # A byte of the tables' own text (not UTF-8): SQLite's message quotes it.
        at = self.bytes.index(b"CREATE TABLE instruments") + 8
        path = self.copy(self.bytes[:at] + b"\xfd" + self.bytes[at + 1:])
        with self.assertRaisesRegex(quelta.RecordingError, f"^{path}: damaged store"):
            quelta.open_recording(path)

    def test_damaged_summaries(self):
        # They carry no checksum; what contradicts itself is found.
        for sql in ("UPDATE summaries SET sum = sum * 4", "UPDATE summaries SET min = max + 1",
                    "UPDATE summaries SET count = -1", "UPDATE summaries SET samples = count + 1",
                    "UPDATE summaries SET samples = NULL"):
            with self.subTest(sql=sql):
                path = self.copy(self.bytes)
                db = sqlite3.connect(path)
                db.execute(sql + " WHERE level = 4")
                db.commit()
                db.close()
                with self.assertRaisesRegex(quelta.RecordingError,
                                            f"^{path}: damaged store: a summary row of level"):
                    with quelta.open_recording(path) as rec:
                        rec.figures(1, 70_000, 290_000)

    def test_truncated_copies(self):
        rng = random.Random(4)
        size = len(self.bytes)
        outcomes = set()
        for at in [0, 1, 99, 100, 4096] + [rng.randrange(size) for _ in range(25)]:
            with self.subTest(truncated_at=at):
                outcomes.add(check_damaged(self, self.path, self.bytes[:at], self.intact,
                                           f"truncated at {at}"))
        self.assertIn("error", outcomes)

    def test_overwritten_bytes(self):
        rng = random.Random(5)
        size = len(self.bytes)
        outcomes = []
        for _ in range(60):
            data = bytearray(self.bytes)
            at = rng.randrange(size)
            n = rng.choice((1, 8, 64))
            data[at:at + n] = bytes(rng.randrange(256) for _ in range(n))
            with self.subTest(at=at, n=n):
                outcomes.append(check_damaged(self, self.path, bytes(data), self.intact,
                                              f"{n} bytes at {at}"))
        self.assertGreater(outcomes.count("error"), 10)

    def test_a_reader_while_the_store_is_written(self):
        # A writer in another process keeps the store open in WAL mode and
        # commits the blocks of another store at each line it reads; the
        # reader sees each commit.
        path = os.path.join(self.dir, "live.qrec")
        more = os.path.join(self.dir, "more.qrec")
        store.write(path, self.groups[:3000], closed=False)
        later = burst(10**7, 50_000, random.Random(6))
        store.write(more, later, seq=1000)
        writer = subprocess.Popen([support.PYTHON, "-c", WRITER, path, more],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(writer.wait, 10)
        self.addCleanup(writer.stdin.close)
        self.addCleanup(writer.stdout.close)
        self.assertEqual(writer.stdout.readline(), "open\n")
        self.assertTrue(os.path.exists(path + "-wal"))
        rec = quelta.open_recording(path)
        self.addCleanup(rec.close)
        self.assertFalse(rec.complete)
        written = pairs_of(self.groups[:3000])
        self.assertEqual(list(zip(*rec.samples()[:2])), written)
        writer.stdin.write("go\n")
        writer.stdin.flush()
        self.assertEqual(writer.stdout.readline(), "committed\n")
        self.assertEqual(list(zip(*rec.samples()[:2])), written + pairs_of(later))
        self.assertEqual(rec.span().end, later[-1][0][-1][0] + 1)
        self.assertFalse(rec.complete)
        writer.stdin.write("close\n")
        writer.stdin.flush()
        self.assertEqual(writer.stdout.readline(), "committed\n")
        self.assertTrue(rec.complete, "the recorder's end is seen by a reader that was open")


# Commits the blocks of the second store into the first at each line it
# reads, or the end of the recording at "close"; the connection stays open
# (its log beside the file, no checkpoint).
WRITER = """
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("PRAGMA wal_autocheckpoint = 0")
db.execute("INSERT INTO meta VALUES ('x', 'y')")
db.execute("ATTACH ? AS more", (sys.argv[2],))
print("open", flush=True)
for line in sys.stdin:
    if line == "close\\n":
        db.execute("INSERT INTO meta VALUES ('closed_at', '2027-01-04T04:12:00.000000Z')")
    else:
        db.execute("INSERT INTO blocks SELECT * FROM more.blocks")
    print("committed", flush=True)
"""


if __name__ == "__main__":
    unittest.main()
