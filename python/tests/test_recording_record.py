"""quelta.open_recording on stores the recorder writes (--store) from the
simulated instrument, against what the recorder writes itself, live and with
--from: the pairs of -o and --raw, the figures of --stats and of brute force
on random windows, windows given as durations and as UTC times, a --reconnect
gap, --split parts, a reader while the recorder writes, and damaged copies."""

import csv
import glob
import io
import json
import math
import os
import random
import select
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

import recording_store
import support
from support import quelta
from test_recording import check_damaged, everything, same_decoding, same_figures

TICK = 1e-5


def has_store():
    if not support.RECORD:
        return False
    r = subprocess.run([support.RECORD, "--help"], capture_output=True, text=True, timeout=30)
    return "--store" in r.stdout and "--from" in r.stdout


NO_STORE = ("quelta-record here has no --store and --from yet (QUELTA_RECORD unset, or a "
            "recorder built before them)")
HAS_STORE = has_store()


def rows(path):
    """(time, µA) of a time,current_uA CSV; of one cut off by a kill, its whole rows."""
    with open(path, newline="") as f:
        text = f.read()
    reader = csv.reader(io.StringIO(text[:text.rfind("\n") + 1]))
    assert next(reader) == ["time", "current_uA"], path
    return [(float(t), float(v)) for t, v in reader]


def stats_rows(text):
    reader = csv.reader(io.StringIO(text))
    assert next(reader) == ["start", "end", "mean_uA", "min_uA", "max_uA", "charge_uC"]
    return [tuple(float(x) for x in row) for row in reader]


def figures_of(pairs):
    vs = [v for _, v in pairs]
    total = math.fsum(vs)
    mean = total / len(vs)
    std = math.sqrt(math.fsum((v - mean) ** 2 for v in vs) / len(vs))
    return len(vs), mean * 1e-6, min(vs) * 1e-6, max(vs) * 1e-6, std * 1e-6, \
        total * TICK * 1e-6


def groups_of_rows(pairs, own):
    """The groups of -o's rows: each ends at a sample's own pair (a row of
    --raw); the pairs after the last one are a group left open."""
    own = set(own)
    groups, group = [], []
    for p in pairs:
        group.append(p)
        if p in own:
            groups.append((group, False))
            group = []
    if group:
        groups.append((group, True))
    return groups


def counts_samples(path):
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return "samples" in {r[1] for r in db.execute("PRAGMA table_info(summaries)")}


def record(*args, timeout=60):
    r = subprocess.run([support.RECORD, "-q", *args], capture_output=True, text=True,
                       timeout=timeout)
    assert r.returncode == 0, r.stderr
    return r.stdout


@unittest.skipUnless(support.SIM, "quelta-sim is not built")
@unittest.skipUnless(HAS_STORE, NO_STORE)
class AgainstTheRecorder(unittest.TestCase):
    """One recording of the simulator, 2.5 s, kept live as -o, --raw and
    --stats beside the store."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quelta-store-")
        cls.store = os.path.join(cls.dir, "run.qrec")
        record("--duration", "2.5", "--store", cls.store, "-o", os.path.join(cls.dir, "live.csv"),
               "--raw", os.path.join(cls.dir, "live-raw.csv"))
        cls.rec = quelta.open_recording(cls.store)
        cls.pairs = rows(os.path.join(cls.dir, "live.csv"))

    @classmethod
    def tearDownClass(cls):
        cls.rec.close()
        shutil.rmtree(cls.dir)

    def file(self, name):
        return os.path.join(self.dir, name)

    def from_store(self, *args):
        return record("--from", self.store, *args)

    def test_samples_are_the_rows_of_o_and_raw(self):
        got = self.rec.samples()
        self.assertEqual(list(zip(got.times, got.currents)), self.pairs)
        raw = self.rec.samples(raw=True)
        self.assertEqual(list(zip(raw.times, raw.currents)), rows(self.file("live-raw.csv")))
        self.from_store("-o", self.file("from.csv"), "--raw", self.file("from-raw.csv"))
        self.assertEqual(rows(self.file("from.csv")), self.pairs)
        self.assertEqual(rows(self.file("from-raw.csv")), list(zip(raw.times, raw.currents)))

    def test_numpy_decodes_the_same_pairs(self):
        same_decoding(self, self.store)

    def test_utc_of_the_samples(self):
        # Between the clock's rows (about one a second) the reader interpolates
        # them as the store's layout says; --from fits a line of its own
        # through them, which lies up to a few hundred µs away on a loaded
        # machine (even at the first sample, by a µs or so). So they agree to
        # well within 2 ms (a wrong unit or offset is off by far more), and
        # the reader gives the rows' own times at the rows.
        self.from_store("--raw", self.file("epoch.csv"), "--time", "epoch")
        raw = self.rec.samples(raw=True)
        epoch = [round(t * 1e6) * 1000 for t, _ in rows(self.file("epoch.csv"))]
        self.assertEqual(len(epoch), len(raw.utc_ns))
        self.assertLess(max(abs(a - b) for a, b in zip(raw.utc_ns, epoch)), 2_000_000)
        clock = self.rec.instruments[0].clock
        self.assertEqual(self.rec.utc_ns(1, clock.times), clock.utc_ns)

    def test_the_recording_described(self):
        rec = self.rec
        self.assertTrue(rec.complete)
        (inst,) = rec.instruments
        self.assertEqual((inst.number, inst.tick, inst.firmware), (1, TICK, "103"))
        self.assertEqual(inst.end_state, "stopped")
        self.assertEqual(inst.end_reason, "duration")
        self.assertEqual(inst.samples, len(rec.samples(raw=True).times))
        span = rec.span()
        self.assertEqual((span.start, span.end), (self.pairs[0][0], self.pairs[-1][0] + 1))
        self.assertTrue(inst.clock, "the recorder fits the clock")
        self.assertAlmostEqual((span.end_utc_ns - span.start_utc_ns) * 1e-9, span.duration_s,
                               delta=0.05)
        self.assertEqual(rec.gaps(), [])

    def test_figures_against_stats_and_brute_force(self):
        for every in ("100ms", "700ms"):
            with self.subTest(every=every):
                stats = stats_rows(self.from_store("--stats", "-", "--every", every))
                self.assertGreater(len(stats), 2)
                for start, end, mean, low, high, charge in stats:
                    f = self.rec.figures(1, start, end)
                    self.assertEqual((f.min_A, f.max_A), (low * 1e-6, high * 1e-6))
                    # --stats writes mean and charge to 9 significant digits.
                    self.assertAlmostEqual(f.mean_A, mean * 1e-6, delta=abs(mean) * 1e-14)
                    self.assertAlmostEqual(f.charge_C, charge * 1e-6, delta=abs(charge) * 1e-14)
        rng = random.Random(7)
        first, last = self.pairs[0][0], self.pairs[-1][0] + 1
        windows = [(first, last)] + [sorted(rng.uniform(first - 100, last + 100)
                                            for _ in range(2)) for _ in range(15)]
        for s, e in windows:
            with self.subTest(window=(s, e)):
                inside = [p for p in self.pairs if s <= p[0] < e]
                f = self.rec.figures(1, s, e)
                if not inside:
                    self.assertEqual(f.pairs, 0)
                    continue
                want = figures_of(inside)
                same_figures(self, f, want)

    def test_samples_of_windows_as_from_counts_them(self):
        # --json's samples of a window, against the figures of the recorder's
        # store (which counts them) and of a store of the same groups by the
        # tests' own writer, of the new layout.
        raw = rows(self.file("live-raw.csv"))
        written = self.file("tests-writer.qrec")
        recording_store.write(written, groups_of_rows(self.pairs, raw), clock=False)
        ours = quelta.open_recording(written)
        self.addCleanup(ours.close)
        self.assertTrue(counts_samples(self.store), "the recorder's store counts samples")
        own = [t for t, _ in raw]
        windows = [(None, None), ("0.3s", "0.9s"), ("610ms", "1990ms"), ("1.2s", None),
                   (None, "0.05s"), ("1.31s", "1.32s")]
        for start, end in windows:
            with self.subTest(start=start, end=end):
                args = ([] if start is None else ["--start", start]) + \
                    ([] if end is None else ["--end", end])
                (device,) = json.loads(self.from_store(*args, "--json", "-"))["devices"]
                s, e = self.rec.window(1, start, end)
                self.assertEqual(device["samples"], len([t for t in own if s <= t < e]))
                f = ours.figures(1, start, end)
                self.assertEqual((f.samples, f.pairs), (device["samples"], device["pairs"]))
                f = self.rec.figures(1, start, end)
                self.assertEqual(f.samples, device["samples"])

    def test_windows_as_from_takes_them(self):
        span = self.rec.span()
        utc = quelta.recording._text_utc(span.start_utc_ns + 700_000_000)
        for start, end in (("0.5s", "1500ms"), ("1", None), (None, "0.25s"), (utc, "2s")):
            with self.subTest(start=start, end=end):
                args = ([] if start is None else ["--start", start]) + \
                    ([] if end is None else ["--end", end])
                self.from_store(*args, "-o", self.file("window.csv"))
                got = self.rec.samples(1, start, end)
                self.assertEqual(list(zip(got.times, got.currents)),
                                 rows(self.file("window.csv")))

    def test_columns_of_the_recording(self):
        cols = self.rec.columns(n=100)
        for i in (0, 37, 99):
            inside = [v for t, v in self.pairs if cols.starts[i] <= t < cols.ends[i]]
            self.assertEqual((cols.min[i], cols.max[i]), (min(inside), max(inside)))
            self.assertAlmostEqual(cols.mean[i], math.fsum(inside) / len(inside), delta=1e-9)

    def test_damaged_copies(self):
        with open(self.store, "rb") as f:
            data = f.read()
        intact = everything(self.rec)
        rng = random.Random(8)
        outcomes = []
        for at in [rng.randrange(len(data)) for _ in range(15)]:
            with self.subTest(truncated_at=at):
                outcomes.append(check_damaged(self, self.store, data[:at], intact,
                                              f"truncated at {at}"))
        for _ in range(15):
            at = rng.randrange(len(data))
            damaged = bytearray(data)
            damaged[at:at + 16] = bytes(rng.randrange(256) for _ in range(16))
            with self.subTest(overwritten_at=at):
                outcomes.append(check_damaged(self, self.store, bytes(damaged), intact,
                                              f"16 bytes at {at}"))
        self.assertIn("error", outcomes)


@unittest.skipUnless(support.SIM, "quelta-sim is not built")
@unittest.skipUnless(HAS_STORE, NO_STORE)
class Runs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quelta-store-")
        self.addCleanup(shutil.rmtree, self.dir)

    def file(self, name):
        return os.path.join(self.dir, name)

    def test_parts_of_a_split_recording(self):
        record("--duration", "2.5", "--split", "1s", "--store", self.file("run.qrec"),
               "-o", self.file("live.csv"))
        parts = glob.glob(self.file("run*.qrec"))
        self.assertGreaterEqual(len(parts), 2, os.listdir(self.dir))
        live = [p for f in sorted(glob.glob(self.file("live*.csv"))) for p in rows(f)]
        with quelta.open_recording(sorted(parts, reverse=True)) as rec:
            got = rec.samples()
            self.assertEqual(list(zip(got.times, got.currents)), live)
            self.assertEqual(rec.figures().pairs, len(live))
            self.assertEqual(rec.figures().min_A, min(v for _, v in live) * 1e-6)
        with self.assertRaisesRegex(quelta.RecordingError, "twice"):
            quelta.open_recording([parts[0], parts[0]])

    def test_a_gap_of_reconnect(self):
        link = self.file("usb-quelta_instrument-if00-port0")
        first = quelta.Simulator()
        self.addCleanup(first.close)
        os.symlink(first.path, link)
        store = self.file("run.qrec")
        rec = subprocess.Popen([support.RECORD, "--port", link, "--reconnect", "--store", store,
                                "-o", self.file("live.csv")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: rec.poll() is None and rec.kill())
        time.sleep(1.0)
        # Unplugged: the link goes with it (its pseudo-terminal's number is
        # soon another test's simulator), and the line hangs up.
        os.remove(link)
        first.close()
        deadline = time.monotonic() + 20

        def read_until(text, err):
            while text not in err:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([rec.stderr], [], [], left)[0]:
                    break
                chunk = os.read(rec.stderr.fileno(), 4096).decode()
                if not chunk:
                    break
                err += chunk
            return err

        err = read_until("come back", "")
        self.assertIn("come back", err)
        second = quelta.Simulator()
        self.addCleanup(second.close)
        os.symlink(second.path, link + ".next")
        os.rename(link + ".next", link)
        err = read_until("back after", err)
        self.assertIn("back after", err)
        time.sleep(0.5)
        rec.send_signal(signal.SIGINT)
        rec.communicate(timeout=30)
        self.assertEqual(rec.returncode, 0, err)
        live = rows(self.file("live.csv"))
        jumps = [i for i in range(1, len(live)) if live[i][0] != live[i - 1][0] + 1]
        self.assertEqual(len(jumps), 1)
        with quelta.open_recording(store) as r:
            (gap,) = r.gaps()
            j = jumps[0]
            self.assertEqual((gap.last_time, gap.next_time), (live[j - 1][0], live[j][0]))
            got = r.samples()
            self.assertEqual(list(zip(got.times, got.currents)), live)
            s, e = live[j // 2][0], live[(j + len(live)) // 2][0]
            same_figures(self, r.figures(1, s, e), figures_of([p for p in live if s <= p[0] < e]))

    def test_a_store_killed_with_sigkill_opens_as_it_is(self):
        store = self.file("run.qrec")
        rec = subprocess.Popen([support.RECORD, "-q", "--duration", "20", "--store", store,
                                "-o", self.file("live.csv")])
        self.addCleanup(lambda: rec.poll() is None and rec.kill())
        self.assertTrue(support.wait_until(lambda: os.path.exists(store + "-wal"), 10))
        time.sleep(2.2)
        rec.kill()
        rec.wait(10)
        self.assertTrue(os.path.exists(store + "-wal"), "the log of the last commits stays")
        live = rows(self.file("live.csv"))
        with quelta.open_recording(store) as r:
            self.assertFalse(r.complete)
            self.assertIsNone(r.instruments[0].end_state)
            got = list(zip(*r.samples()[:2]))
            figures = r.figures()
        # At least the second before the last commit, and only what was recorded.
        self.assertGreater(len(got), 100_000)
        n = min(len(got), len(live))
        self.assertEqual(got[:n], live[:n])
        self.assertEqual(figures.pairs, len(got))

    def test_a_reader_while_the_recorder_writes(self):
        store = self.file("run.qrec")
        rec = subprocess.Popen([support.RECORD, "-q", "--duration", "4", "--store", store,
                                "-o", self.file("live.csv")])
        self.addCleanup(lambda: rec.poll() is None and rec.kill())
        self.assertTrue(support.wait_until(lambda: os.path.exists(store + "-wal"), 10))
        time.sleep(1.5)
        with quelta.open_recording(store) as r:
            self.assertFalse(r.complete)
            early = r.samples()
            later = None
            if support.wait_until(lambda: r.span().end > early.times[-1] + 1, 5):
                later = r.samples()
        self.assertEqual(rec.wait(30), 0)
        live = rows(self.file("live.csv"))
        self.assertGreater(len(early.times), 0)
        self.assertEqual(list(zip(early.times, early.currents)), live[:len(early.times)])
        self.assertIsNotNone(later, "a later commit is seen by the same reader")
        self.assertEqual(list(zip(later.times, later.currents)), live[:len(later.times)])


@unittest.skipUnless(support.SIM, "quelta-sim is not built")
@unittest.skipUnless(HAS_STORE, NO_STORE)
class Readme(unittest.TestCase):
    def test_the_readme_example_runs(self):
        from test_readme import section_blocks
        (block,) = [b for b in section_blocks() if "open_recording" in b]
        self.assertTrue(block.startswith("./build/apps/quelta-record "), block)
        # The recorder of this build in place of the Quick start's.
        block = support.RECORD + block[len("./build/apps/quelta-record"):]
        r = subprocess.run(["bash", "-e", "-c", block], cwd=support.ROOT,
                           env=support.child_env(PYTHONPATH=None), capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^103 3\.0 s complete\n")
        self.assertRegex(r.stdout, r"\n100000 pairs, mean [\d.]+ uA, charge [\d.]+ uC\n")
        self.assertTrue(r.stdout.endswith("\n1000 pairs, 100 columns, gaps: []\n"), r.stdout)


if __name__ == "__main__":
    unittest.main()
