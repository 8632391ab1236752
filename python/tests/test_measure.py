"""Measured blocks (Device.measure): their figures against quelta-record's and
against their own kept samples, nested blocks and marks, flat memory, the
checks' messages, and lost samples and an unplug inside a block."""

import json
import math
import subprocess
import threading
import types
import time
import tracemalloc
import unittest
import warnings
from array import array

import support
from support import quelta
from test_stream import Streaming

NUMPY_PYTHON = support.python_with("numpy")

TICK = 1e-5
PAIRS_PER_SAMPLE = 9  # the simulator: 100,000 units/s over 11,520 samples/s, 8 or 9 each


def need_simulator(test):
    return unittest.skipUnless(support.SIM, "quelta-sim is not built")(test)


def figures_of(times, currents):
    """(pairs, mean_A, min_A, max_A, charge_C) computed from the columns."""
    return (len(times), math.fsum(currents) / len(currents) * 1e-6, min(currents) * 1e-6,
            max(currents) * 1e-6, math.fsum(currents) * TICK * 1e-6)


def block_figures(m):
    return (m.pairs, m.mean_A, m.min_A, m.max_A, m.charge_C)


@need_simulator
@unittest.skipUnless(support.RECORD, "quelta-record is not built (QUELTA_RECORD)")
class AgainstTheRecorder(unittest.TestCase):
    def test_a_block_from_the_start_has_quelta_records_figures(self):
        # The block starts the stream, so it holds the profile from its first
        # packet, as quelta-record does; the recorder then takes as many samples.
        with quelta.Simulator() as sim, quelta.Device(sim.path, supply=3.3) as dev:
            with dev.measure() as m:
                # More than a period of the profile (10,000 samples): every level in it.
                self.assertTrue(support.wait_until(lambda: m.pairs >= 100_000, 30))
            self.assertFalse(dev.started)
        self.assertGreater(m.samples, 10000)
        r = subprocess.run([support.RECORD, "--samples", str(m.samples), "--supply", "3.3",
                            "--json", "-", "-q"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        want = json.loads(r.stdout)["devices"][0]
        self.assertEqual(want["samples"], m.samples)
        # Within the sampling of the edges: a sample's pairs at each end.
        edge = 2 * PAIRS_PER_SAMPLE
        self.assertLessEqual(abs(m.pairs - want["pairs"]), edge)
        self.assertLessEqual(abs(m.duration_units - want["duration_units"]), edge)
        self.assertAlmostEqual(m.duration_s, want["duration_s"], delta=edge * TICK)
        self.assertEqual((m.min_A, m.max_A), (want["min_uA"] * 1e-6, want["max_uA"] * 1e-6))
        charge_edge = edge * want["max_uA"] * TICK * 1e-6
        self.assertAlmostEqual(m.charge_C, want["charge_uC"] * 1e-6, delta=charge_edge)
        self.assertAlmostEqual(m.mean_A, want["mean_uA"] * 1e-6, delta=charge_edge / m.duration_s)
        self.assertAlmostEqual(m.energy_J, want["energy_mJ"] * 1e-3, delta=charge_edge * 3.3)
        self.assertAlmostEqual(m.mean_power_W, want["mean_power_mW"] * 1e-3,
                               delta=charge_edge * 3.3 / m.duration_s)
        self.assertEqual((m.lost, m.gaps), (want["lost"], want["gaps"]))


@need_simulator
class Blocks(unittest.TestCase):
    def setUp(self):
        self.sim = quelta.Simulator()
        self.addCleanup(self.sim.close)
        self.dev = quelta.Device(self.sim.path)
        self.addCleanup(self.dev.close)

    def test_nested_blocks_and_marks_get_exactly_their_samples(self):
        dev = self.dev
        dev.start()
        time.sleep(0.2)
        before = dev.read().times
        with dev.measure("outer", keep=True) as outer:
            time.sleep(0.15)
            with dev.measure("inner", keep=True) as inner:
                time.sleep(0.1)
                inner.mark("b")
                time.sleep(0.1)
            outer.mark("after")
            time.sleep(0.1)
        self.assertTrue(dev.started)  # the block did not start it, so leaves it on
        after = dev.read().times
        t = outer.columns.times
        # Contiguous from just after what was read before to just before the next read.
        self.assertGreater(t[0], before[-1] if before else -1)
        self.assertEqual(list(t), [t[0] + i for i in range(len(t))])
        if after:
            self.assertEqual(after[0], t[-1] + 1)
        # The inner block is a stretch of the outer one, to the pair.
        start = t.index(inner.columns.times[0])
        self.assertEqual(outer.columns.currents[start:start + inner.pairs], inner.columns.currents)
        for m in (outer, inner):
            for got, want in zip(block_figures(m), figures_of(*m.columns)):
                self.assertTrue(math.isclose(got, want, rel_tol=1e-12), (got, want))
            segs = m.segments
            self.assertEqual(sum(s.pairs for s in segs), m.pairs)
            self.assertEqual(sum(s.samples for s in segs), m.samples)
            self.assertAlmostEqual(sum(s.charge_C for s in segs), m.charge_C, delta=1e-15)
            self.assertEqual(m.duration_units, m.pairs)
            self.assertAlmostEqual(m.duration_s, m.duration_units * TICK)
        self.assertEqual([s.name for s in outer.segments], ["start", "after"])
        self.assertEqual([s.name for s in inner.segments], ["start", "b"])
        self.assertLess(inner.pairs, outer.segment("start").pairs)
        self.assertEqual(sum(s.samples for s in inner.segments), inner.samples)
        self.assertIsNone(outer.energy_J)
        self.assertRaises(KeyError, outer.segment, "radio")

    def test_a_block_starts_a_stopped_device_and_stops_it_again(self):
        with self.dev.measure() as m:
            self.assertTrue(self.dev.started)
            time.sleep(0.2)
        self.assertFalse(self.dev.started)
        self.assertGreater(m.pairs, 10000)
        self.assertEqual([s.name for s in m.segments], ["start"])
        self.assertIsNone(m.columns)

    def test_memory_stays_flat_without_keep(self):
        dev = self.dev
        dev.start()
        dev.read()  # the batch buffer is made by the first read
        tracemalloc.start()
        self.addCleanup(tracemalloc.stop)
        with dev.measure() as m:
            self.assertTrue(support.wait_until(lambda: m.pairs >= 200_000, 30))
        _, peak = tracemalloc.get_traced_memory()
        kept = m.pairs * 16  # what the columns would take
        self.assertLess(peak, kept / 10)

    def test_supply_gives_energy_and_power(self):
        with self.dev.measure() as m:
            time.sleep(0.1)
        self.assertIsNone(m.energy_J)
        m.supply = 3.3
        self.assertAlmostEqual(m.energy_J, m.charge_C * 3.3)
        self.assertAlmostEqual(m.mean_power_W, m.mean_A * 3.3)
        self.assertAlmostEqual(m.segments[0].energy_J, m.energy_J)
        self.assertEqual(m.figures()["energy_J"], m.energy_J)

    def test_misuse_is_named(self):
        m = self.dev.measure()
        with self.assertRaisesRegex(quelta.QueltaError, "mark\\(\\) is for inside"):
            m.mark("x")
        with m:
            pass
        with self.assertRaisesRegex(quelta.QueltaError, "entered once"):
            with m:
                pass
        self.dev.close()
        self.assertRaises(quelta.DeviceClosedError, self.dev.measure)

    @unittest.skipUnless(NUMPY_PYTHON, "no python3 with numpy (Debian: python3-numpy)")
    def test_numpy_frombuffer_shares_the_columns_memory(self):
        # In an interpreter that has numpy, which this one may not.
        self.dev.close()
        script = f"""
import time
import numpy
import quelta

with quelta.Simulator(executable={support.SIM!r}) as sim, quelta.Device(sim.path) as dev:
    with dev.measure(keep=True) as m:
        time.sleep(0.1)
currents = m.columns.currents
view = numpy.frombuffer(currents)
assert view.ctypes.data == currents.buffer_info()[0], "a copy"
assert abs(view.mean() * 1e-6 - m.mean_A) < 1e-12 * abs(m.mean_A), (view.mean(), m.mean_A)
view[0] = 1234.5
assert currents[0] == 1234.5
print("shared", len(view))
"""
        r = subprocess.run([NUMPY_PYTHON, "-c", script], env=support.child_env(),
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^shared \d{4,}\n$")


class Checks(unittest.TestCase):
    """check() on figures the test gives: two seconds of 5.21 uA."""

    @staticmethod
    def figures(ua=5.21, seconds=2.0, name=None):
        s = quelta.Segment(name, TICK, None)
        n = round(seconds / TICK)
        s._add(array("d", range(n)), array("d", [ua]) * n)
        return s

    def test_messages(self):
        s = self.figures()
        cases = [
            (dict(mean_below=5e-6), "mean current 5.21 µA over 2.000 s is above the limit 5.00 µA"),
            (dict(max_below=5.2e-6),
             "max current 5.21 µA over 2.000 s is above the limit 5.20 µA, at 0 s into the block"),
            (dict(charge_below=1e-5), "charge 10.4 µC over 2.000 s is above the limit 10.0 µC"),
            # Digits enough to tell the figure from the limit.
            (dict(mean_below=5.209e-6),
             "mean current 5.210 µA over 2.000 s is above the limit 5.209 µA"),
            (dict(mean_below=5.21e-6), "mean current 5.21 µA over 2.000 s is at the limit 5.21 µA"),
            (dict(mean_below=1e-3, max_below=4e-9, charge_below=2e-2),
             "max current 5.21 µA over 2.000 s is above the limit 4.00 nA, at 0 s into the block"),
            (dict(mean_below=5e-6, max_below=5e-6),
             "mean current 5.21 µA over 2.000 s is above the limit 5.00 µA; "
             "max current 5.21 µA over 2.000 s is above the limit 5.00 µA, at 0 s into the block"),
        ]
        for limits, message in cases:
            with self.subTest(limits=limits):
                with self.assertRaises(AssertionError) as cm:
                    s.check(**limits)
                self.assertEqual(str(cm.exception), message)
        s.check(mean_below=5.3e-6, max_below=6e-6, charge_below=1.1e-5)  # passes

    def test_segments_and_empty_ones_are_named(self):
        with self.assertRaisesRegex(AssertionError,
                                    "^segment 'radio on': mean current 12.0 mA over"):
            self.figures(ua=12000, seconds=0.04, name="radio on").check(mean_below=1e-3)
        empty = quelta.Segment("idle", TICK, None)
        with self.assertRaisesRegex(AssertionError,
                                    "^segment 'idle': no samples over 0 s, so nothing to check$"):
            empty.check(mean_below=1)

    def test_the_former_names_warn_and_give_the_figures(self):
        s = self.figures()
        s.supply = 3.3
        for old, new in (("units", "duration_units"), ("seconds", "duration_s"), ("mean", "mean_A"),
                         ("min", "min_A"), ("max", "max_A"), ("charge", "charge_C"),
                         ("energy", "energy_J"), ("mean_power", "mean_power_W")):
            with self.subTest(old=old), self.assertWarns(DeprecationWarning) as cm:
                self.assertEqual(getattr(s, old), getattr(s, new))
            self.assertEqual(str(cm.warning), f"Segment.{old} is deprecated: use Segment.{new}")

    def test_limits_are_checked(self):
        s = self.figures()
        for limits in ({}, {"mean_below": "5uA"}, {"max_below": math.nan}, {"charge_below": True}):
            with self.subTest(limits=limits):
                self.assertRaises(quelta.ArgumentError, s.check, **limits)

    def test_each_check_passes_and_fails_with_its_message(self):
        s = self.figures()
        s.supply = 3.0
        over = "over 2.000 s is"
        cases = [  # passing limits, failing limits, the failure's message
            ("mean_above", 5e-6, 6e-6, f"mean current 5.21 µA {over} below the limit 6.00 µA"),
            ("min_above", 5e-6, 5.21e-6,
             f"min current 5.21 µA {over} at the limit 5.21 µA, at 0 s into the block"),
            ("charge_above", 1e-5, 2e-5, f"charge 10.4 µC {over} below the limit 20.0 µC"),
            ("energy_below", 4e-5, 3e-5, f"energy 31.3 µJ {over} above the limit 30.0 µJ"),
            ("power_below", 16e-6, 15e-6, f"mean power 15.6 µW {over} above the limit 15.0 µW"),
            ("duration_below", 2.5, 1.5, "duration 2.00 s is above the limit 1.50 s"),
            ("duration_above", 1.5, 2.5, "duration 2.00 s is below the limit 2.50 s"),
        ]
        for key, good, bad, message in cases:
            with self.subTest(key=key):
                s.check(**{key: good})
                with self.assertRaises(AssertionError) as cm:
                    s.check(**{key: bad})
                self.assertEqual(str(cm.exception), message)
                self.assertEqual([c["verdict"] for c in s.checks[-2:]], ["pass", "fail"])
                self.assertEqual(s.checks[-1]["limit"], bad)
        s.supply = None
        with self.assertRaisesRegex(quelta.ArgumentError, "energy_below needs the supply voltage"):
            s.check(energy_below=1)

    def block(self, currents, keep=True, name="cycle"):
        """An ended block of these currents (µA), one pair per unit from 0."""
        dev = types.SimpleNamespace(tick=TICK, supply=None, path="/dev/fake")
        m = quelta.Measure(dev, None, name)
        m.columns = quelta.Columns(array("d"), array("d")) if keep else None
        m._segments = [quelta.Segment("start", TICK, None, m)]
        m._add(array("d", range(len(currents))), array("d", currents))
        return m

    def test_percentiles_and_where_a_peak_came(self):
        m = self.block([1.0] * 90 + [50.0] * 9 + [900.0])
        for p, ua in ((90, 1), (99, 50), (99.9, 900)):
            self.assertTrue(math.isclose(m.percentile_A(p), ua * 1e-6), p)
        m.check(p90_below=2e-6, p99_below=51e-6)
        with self.assertRaises(AssertionError) as cm:
            m.check(p99_9_below=800e-6, max_below=1e-3)
        self.assertEqual(str(cm.exception), "cycle: 99.9th percentile current 900 µA over 1.000 ms "
                         "is above the limit 800 µA")
        with self.assertRaisesRegex(AssertionError, r"^cycle: max current 900 µA over 1\.000 ms "
                                    r"is above the limit 100 µA, at 990\.0 µs into the block$"):
            m.check(max_below=100e-6)
        with self.assertRaisesRegex(quelta.ArgumentError, r"measure\(keep=True\)"):
            self.block([1.0], keep=False).check(p50_below=1)
        with self.assertRaisesRegex(quelta.ArgumentError, r"check\(\) takes no 'p100_below'"):
            m.check(p100_below=1)

    def test_bursts_are_found_exactly_and_checked_each(self):
        # Bursts of 1000 µA: 0.1 ms, then 0.2 ms with a 30 µs dip inside, then 50 µs.
        profile = ([5.0] * 100 + [1000.0] * 10 + [5.0] * 100 + [1000.0] * 8 + [5.0] * 3
                   + [1000.0] * 9 + [5.0] * 100 + [2000.0] * 5 + [5.0] * 10)
        m = self.block(profile)
        found = m.bursts(above=500e-6, min_gap=50e-6)
        self.assertEqual([(b.start_units, b.duration_units) for b in found],
                         [(100, 10), (210, 20), (330, 5)])
        self.assertTrue(math.isclose(found[1].charge_C, (17 * 1000 + 3 * 5) * TICK * 1e-6))
        self.assertEqual([b.max_A for b in found], [1e-3, 1e-3, 2e-3])
        self.assertEqual(len(m.bursts(above=500e-6, min_gap=20e-6)), 4)  # the dip splits one
        found.check(charge_below=200e-9)
        with self.assertRaises(AssertionError) as cm:
            found.check(charge_below=150e-9, max_below=1.5e-3)
        self.assertEqual(str(cm.exception),
                         "cycle: burst 2 at 2.100 ms: charge 170 nC over 200.0 µs is above the "
                         "limit 150 nC; burst 3 at 3.300 ms: max current 2.00 mA over 50.00 µs "
                         "is above the limit 1.50 mA, at 3.300 ms into the block")
        self.assertEqual(m.burst_lists[0], found)

    def test_a_baseline_passes_within_its_tolerance_and_fails_beyond(self):
        m = self.block([10.0] * 100)
        earlier = {"mean_A": 9.5e-6, "max_A": 10e-6, "charge_C": 9.5e-9}
        measure = quelta.measure
        self.addCleanup(setattr, measure, "baselines", None)
        with self.assertRaisesRegex(quelta.ArgumentError, "needs a baseline: pytest "
                                    "--quelta-baseline FILE.json"):
            m.check(baseline=True)
        measure.baselines = measure.Baselines(lambda seg: earlier, source="base.json")
        m.check(baseline=True, tolerance=0.1)
        with self.assertRaises(AssertionError) as cm:
            m.check(baseline=True, tolerance={"mean_A": 0.05, "max_A": 0.05})
        self.assertEqual(str(cm.exception), "cycle: mean current 10.00 µA over 1.000 ms moved "
                         "+5.3% from the baseline's 9.500 µA (tolerance 5%)")
        measure.baselines = measure.Baselines(lambda seg: None, source="base.json")
        m.check(baseline=True)  # a missing entry is reported, not failed
        self.assertEqual(m.checks[-1], {"check": "baseline", "verdict": "missing"})
        measure.baselines.missing_fails = True
        with self.assertRaisesRegex(AssertionError, "no entry in base.json to compare with"):
            m.check(baseline=True)


class Loss(Streaming):
    """Lost samples (a reader parked for more than a ring) and an unplug inside
    a block, on a pty the test writes."""

    def block_with(self, event, accept_loss):
        fake, dev = self.started_device(sample_timeout=30)
        self.stream(fake, dev, [(1 + i, 7) for i in range(100)])
        with dev.measure(accept_loss=accept_loss) as m:
            self.stream(fake, dev, [(101 + i, 9) for i in range(50)])
            self.assertTrue(support.wait_until(lambda: m.pairs == 50, 5))
            event(fake, dev)
        return m

    def overrun(self, fake, dev):
        # Holding the device's lock parks the block's reader.
        with dev._stream.lock:
            more = quelta._library.RING_SAMPLES + 100
            self.stream(fake, dev, [(151 + i, 9) for i in range(more)])

    @staticmethod
    def unplug(fake, dev):
        fake.hang_up()
        support.wait_until(lambda: dev.status.line_gone, 5)

    def test_lost_samples_fail_the_block_unless_accepted(self):
        with self.assertRaises(AssertionError) as cm:
            self.block_with(self.overrun, accept_loss=False)
        self.assertRegex(str(cm.exception), r"^100 samples of /dev/pts/\d+ were lost inside the "
                         r"measured block .*; measure\(accept_loss=True\) accepts that$")
        m = self.block_with(self.overrun, accept_loss=True)
        self.assertEqual(m.lost, 100)
        self.assertEqual(m.samples, 50 + quelta._library.RING_SAMPLES)
        self.assertIsNone(m.ended_by)

    def test_an_unplug_fails_the_block_unless_accepted(self):
        with self.assertRaisesRegex(quelta.UnpluggedError, "the instrument is gone"):
            self.block_with(self.unplug, accept_loss=False)
        m = self.block_with(self.unplug, accept_loss=True)
        self.assertIsInstance(m.ended_by, quelta.UnpluggedError)
        self.assertEqual((m.pairs, m.samples, m.max_A), (50, 50, 9e-6))

    def test_loss_before_the_block_is_not_its(self):
        fake, dev = self.started_device(sample_timeout=30)
        n = quelta._library.RING_SAMPLES + 100
        self.stream(fake, dev, [(1 + i, 7) for i in range(n)])
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # no OverrunWarning for what the block drops
            with dev.measure() as m:
                self.stream(fake, dev, [(n + 1 + i, 9) for i in range(50)])
        self.assertEqual(dev.status.lost, 100)
        self.assertEqual((m.lost, m.samples, m.pairs, m.max_A), (0, 50, 50, 9e-6))

    def test_a_failing_body_is_not_masked(self):
        fake, dev = self.started_device(sample_timeout=30)
        with self.assertRaisesRegex(ValueError, "the body's"):
            with dev.measure():
                self.unplug(fake, dev)
                raise ValueError("the body's")
        self.assertEqual(threading.active_count(), 1)  # the reader thread ended


if __name__ == "__main__":
    unittest.main()
