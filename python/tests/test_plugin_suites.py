"""The pytest plugin on example suites, each run by real pytest in a
subprocess against simulated instruments: several blocks per test, the
checks of the marker, a baseline that passes and then fails once the
simulated board changes, artifacts of failing blocks, bursts of the
simulator's known profile, a mark's device time, an unplug mid-suite,
SIGTERM, pytest-xdist, ini files and environment variables, a wrong port."""

import json
import math
import os
import shutil
import signal
import sqlite3
import struct
import subprocess
import tempfile
import textwrap
import threading
import time
import unittest
import xml.etree.ElementTree as ET
import zlib
from pathlib import Path

import support
from test_plugin import EXAMPLES, blocks_of, junit_cases, properties, run_pytest, summary_rows

# The simulator's profile: a burst of 500 packets at 12 mA every 10,000
# packets, at 11,520 packets/s and 100,000 device time units per second.
BURST_S = 500 / 11520
TICK = 1e-5


def has_xdist():
    return support.PYTEST_PYTHON is not None and subprocess.run(
        [support.PYTEST_PYTHON, "-c", "import xdist"], capture_output=True).returncode == 0


@unittest.skipUnless(support.SIM, "quelta-sim is not built")
@unittest.skipUnless(support.PYTEST_PYTHON, support.NO_PYTEST)
class Suites(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="quelta-suite-"))
        self.addCleanup(shutil.rmtree, self.work, True)

    def project(self, source, files=None, board=True):
        """A project of test_it.py (and files), with the sample project's
        board fixture in its conftest.py."""
        d = Path(tempfile.mkdtemp(prefix="quelta-project-", dir=self.work))
        (d / "test_it.py").write_text(textwrap.dedent(source))
        if board:
            shutil.copy(EXAMPLES / "conftest.py", d / "conftest.py")
        for name, text in (files or {}).items():
            (d / name).write_text(textwrap.dedent(text))
        return d

    def run_in(self, project, *args, **kw):
        run = Path(tempfile.mkdtemp(prefix="run-", dir=self.work))
        r, cases = run_pytest(project, *args, keep=run, **kw)
        return r, cases, run

    def simulator(self, *options):
        sim = support.quelta.Simulator(*options)
        self.addCleanup(sim.close)
        return sim

    def test_several_blocks_of_a_test_have_their_own_properties_and_entries(self):
        project = self.project("""
            import time

            def test_blocks(quelta, board):
                board.fresh_sleep()
                with quelta.measure("sleep") as a:
                    time.sleep(0.1)
                with quelta.measure() as b:
                    board.transmit()
                    b.mark("radio on")
                    board.sleep()
                with quelta.measure() as c:
                    time.sleep(0.05)
                a.check(mean_below=5e-6, min_above=-1e-6)
                b.segment("radio on").check(max_below=15e-3)
        """)
        r, cases, run = self.run_in(project, "--quelta-sim", "--quelta-report=r.json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        blocks = blocks_of(cases["test_blocks"])
        self.assertEqual(list(blocks), ["sleep", "block 1", "block 1 / start",
                                        "block 1 / radio on", "block 2"])
        self.assertLess(blocks["sleep"]["mean_A"], 5e-6)
        self.assertGreater(blocks["block 1 / radio on"]["max_A"], 11.9e-3)
        props = properties(cases["test_blocks"])
        self.assertEqual(props["quelta.sleep.check.min_above.limit"], -1e-6)
        self.assertEqual(props["quelta.block 1.radio on.check.max_below.verdict"], "pass")
        self.assertEqual(props["quelta.block 2.verdict"], "none")  # nothing checked
        [test] = json.loads((run / "project" / "r.json").read_text())["tests"]
        self.assertEqual([b["name"] for b in test["blocks"]], ["sleep", "block 1", "block 2"])
        self.assertEqual(test["blocks"][0]["figures"], blocks["sleep"])

    def test_the_markers_checks_fail_with_their_messages(self):
        project = self.project("""
            import time, pytest

            @pytest.mark.quelta(mean_above=0.1, duration_below=10)
            def test_draws_too_little():
                time.sleep(0.2)

            @pytest.mark.quelta(duration_above=0.1, max_below=0.1, min_above=-1e-6)
            def test_long_enough():
                time.sleep(0.3)
        """)
        r, cases, _ = self.run_in(project, "--quelta-sim")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertRegex(cases["test_draws_too_little"].find("failure").get("message"),
                         r"^AssertionError: whole test: mean current [\d.]+ (µ|m)A over "
                         r"[\d.]+ ms is below the limit 100 mA$")
        self.assertIsNone(cases["test_long_enough"].find("failure"))
        props = properties(cases["test_long_enough"])
        self.assertEqual(props["quelta.whole test.check.duration_above.verdict"], "pass")

    def baseline_project(self):
        return self.project("""
            import time

            def test_burst(quelta, board):
                board.fresh_sleep()
                with quelta.measure("burst") as m:
                    board.transmit()
                    board.sleep()
                m.check(baseline=True, tolerance={"charge_C": 0.2})

            def test_new(quelta):
                with quelta.measure() as m:
                    time.sleep(0.05)
                m.check(baseline=True)
        """)

    def test_a_baseline_passes_and_then_fails_once_the_board_changes(self):
        project = self.baseline_project()
        base = self.work / "base.json"
        sim = self.simulator()
        r, _, _ = self.run_in(project, f"--quelta-port={sim.path}", "-k", "burst",
                              f"--quelta-save-baseline={base}")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r, cases, _ = self.run_in(project, f"--quelta-port={sim.path}",
                                  f"--quelta-baseline={base}")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("quelta: no baseline for test_it.py::test_new block 1: not compared",
                      r.stdout)
        props = properties(cases["test_burst"])
        self.assertEqual(props["quelta.burst.check.baseline.charge_C.verdict"], "pass")
        sim.close()
        # The same board, its radio on twice as long.
        slow = self.simulator("--rate", "5760")
        r, cases, _ = self.run_in(project, f"--quelta-port={slow.path}",
                                  f"--quelta-baseline={base}", "--quelta-baseline-missing=fail")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertRegex(cases["test_burst"].find("failure").get("message"),
                         r"^AssertionError: burst: charge [\d.]+ (µ|m)C over [\d.]+ m?s moved "
                         r"\+(9\d|10\d)\.\d% from the baseline's 5\d\d\.\d µC \(tolerance 20%\)$")
        self.assertIn(f"no entry in the baseline {base} to compare with",
                      cases["test_new"].find("failure").get("message"))

    def test_artifacts_only_for_failing_blocks_and_readable(self):
        project = self.project("""
            def test_fails(quelta, board):
                board.fresh_sleep()
                with quelta.measure("peak") as m:
                    board.transmit()
                    m.mark("radio on")
                    board.sleep()
                m.check(max_below=5e-3)

            def test_passes(quelta, board):
                board.fresh_sleep()
                with quelta.measure("peak") as m:
                    board.transmit()
                    board.sleep()
                m.check(max_below=50e-3)
        """)
        out = self.work / "artifacts"
        r, cases, run = self.run_in(project, "--quelta-sim", f"--quelta-artifacts={out}",
                                    "--quelta-report=r.json")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        store = out / "test_it.py_test_fails-peak.qrec"
        plot = store.with_suffix(".svg")
        self.assertEqual(sorted(p.name for p in out.iterdir()), [store.name, plot.name])
        props = properties(cases["test_fails"])
        self.assertEqual(props["quelta.peak.artifact.store"], str(store))
        self.assertEqual(props["quelta.peak.artifact.plot"], str(plot))
        [entry] = [t for t in json.loads((run / "project" / "r.json").read_text())["tests"]
                   if t["nodeid"].endswith("test_fails")][0]["blocks"]
        self.assertEqual(entry["artifacts"], {"store": str(store), "plot": str(plot)})

        # The store as its layout says, read with sqlite3 alone: every pair of
        # the block is there, and a little to either side.
        db = sqlite3.connect(f"file:{store}?mode=ro", uri=True)
        self.assertEqual(db.execute("PRAGMA application_id").fetchone()[0], 0x71726563)
        self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], 1)
        self.assertIsNotNone(db.execute("SELECT value FROM meta WHERE key = 'closed_at'")
                             .fetchone())
        pairs = read_store(db)
        first, units = entry["start_units"], entry["figures"]["duration_units"]
        inside = [c for t, c in pairs if first <= t < first + units]
        self.assertEqual(len(inside), units)
        self.assertTrue(math.isclose(sum(inside) * TICK * 1e-6, entry["figures"]["charge_C"],
                                     rel_tol=1e-9))
        margin = 0.05 / TICK  # the trace reaches 50 ms to either side of the block
        self.assertEqual(pairs[0][0], pairs[0][0] // 1)
        self.assertLessEqual(abs(first - pairs[0][0] - margin), 10)
        self.assertLessEqual(abs(pairs[-1][0] - (first + units - 1) - margin), 10)
        count, total = db.execute("SELECT sum(count), sum(sum) FROM summaries WHERE level = 9"
                                  ).fetchone()
        self.assertEqual(count, len(pairs))
        self.assertTrue(math.isclose(total, sum(c for _, c in pairs), rel_tol=1e-12))
        # Level 3 too, and each pair a group of its own: a sample's own pair.
        count, samples, buckets = db.execute(
            "SELECT sum(count), sum(samples), count(*) FROM summaries WHERE level = 3").fetchone()
        self.assertEqual((count, samples), (len(pairs), len(pairs)))
        self.assertEqual(buckets, len({t // 16**3 for t, _ in pairs}))
        db.close()

        svg = ET.parse(plot).getroot()
        ns = "{http://www.w3.org/2000/svg}"
        self.assertGreater(len(svg.find(f"{ns}polyline").get("points").split()), 100)
        self.assertEqual([e.text for e in svg.iter(f"{ns}text")
                          if e.text and e.text.startswith("radio on")], ["radio on"])
        limit = [e for e in svg.iter(f"{ns}line") if e.get("class") == "limit"]
        self.assertEqual(len(limit), 1)

        with self.subTest("quelta-record --from"):
            self.check_from(store, len(pairs))

    def check_from(self, store, pairs):
        """quelta-record --from makes a CSV again from the store."""
        if not support.RECORD:
            self.skipTest("quelta-record is not built")
        usage = subprocess.run([support.RECORD, "--help"], capture_output=True, text=True)
        if "--from" not in usage.stdout + usage.stderr:
            self.skipTest("this quelta-record has no --from yet: the store was read with "
                          "sqlite3 alone")
        csv = self.work / "again.csv"
        r = subprocess.run([support.RECORD, "--from", str(store), "-o", str(csv)],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = [line for line in csv.read_text().splitlines() if line[:1].isdigit()]
        self.assertEqual(len(rows), pairs)

    def test_bursts_of_the_simulators_profile(self):
        project = self.project("""
            import time

            def test_bursts(quelta, board):
                board.fresh_sleep()
                with quelta.measure("cycles", keep=True) as m:
                    time.sleep(2.2)
                found = m.bursts(above=1e-3, min_gap=0.005)
                assert len(found) >= 2
                found.check(charge_below=600e-6)
                found.check(charge_below=400e-6)
        """, board=True)
        r, cases, run = self.run_in(project, "--quelta-sim", "--quelta-report=r.json")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertRegex(cases["test_bursts"].find("failure").get("message"),
                         r"^AssertionError: cycles: burst 1 at [\d.]+ ms: charge 5\d\d µC over "
                         r"43\.\d\d ms is above the limit 400 µC; burst 2 at ")
        [test] = json.loads((run / "project" / "r.json").read_text())["tests"]
        [found] = test["blocks"][0]["bursts"]
        self.assertEqual((found["above_A"], found["min_gap_s"]), (1e-3, 0.005))
        units_per_packet = 1e5 / 11520
        for burst in found["bursts"]:
            f = burst["figures"]
            # Whole bursts: the block began in a sleep and ends in one or in a burst.
            if burst is found["bursts"][-1] and f["duration_s"] < BURST_S - 2 * TICK:
                continue
            # 500 packets, and the pairs above the threshold on the ramps to either side.
            self.assertLessEqual(abs(f["duration_units"] - 500 * units_per_packet),
                                 units_per_packet)
            self.assertTrue(11.98e-3 <= f["max_A"] <= 12.02e-3, f)
            self.assertTrue(math.isclose(f["charge_C"], 12e-3 * f["duration_s"], rel_tol=2e-3))
        props = properties(cases["test_bursts"])
        self.assertIn("quelta.cycles.burst 1.charge_C", props)

    def test_a_mark_is_at_the_device_time_of_its_instant(self):
        stamps = self.work / "stamps"
        sim = self.simulator("--stamp-every", "1", "--stamp-file", stamps,
                             "--write-interval-us", "200")
        marks = self.work / "marks.json"
        project = self.project(f"""
            import json, time

            def test_marks(quelta):
                found = []
                with quelta.measure() as m:
                    for i in range(20):
                        time.sleep(0.013)
                        at = time.time()
                        m.mark(f"m{{i}}")
                        found.append((at, f"m{{i}}"))
                    time.sleep(0.05)
                with open({str(marks)!r}, "w") as f:
                    json.dump([(at, m.segment(name).start_units) for at, name in found], f)
        """, board=False)
        r, _, _ = self.run_in(project, f"--quelta-port={sim.path}")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The simulator's own account: the device time of the packets each
        # write carried, and the wall clock when the write returned.
        offset = min(float(line.split()[5]) - int(line.split()[3]) * TICK
                     for line in stamps.read_text().splitlines())
        for at, units in json.loads(marks.read_text()):
            expected = (at - offset) / TICK
            self.assertLess(abs(units - expected) * TICK, 1e-3, (at, units, expected))

    def test_an_unplug_fails_its_block_and_the_next_test_finds_the_instrument_back(self):
        link = self.work / "board-port"
        first = support.quelta.Simulator()
        self.addCleanup(first.close)
        os.symlink(first.path, link)
        replugged = []

        def replug():  # the instrument comes back half a second after it went
            first._proc.wait()
            time.sleep(0.5)
            sim = support.quelta.Simulator()
            replugged.append(sim)
            os.symlink(sim.path, f"{link}.new")
            os.replace(f"{link}.new", link)

        thread = threading.Thread(target=replug)
        thread.start()
        project = self.project(f"""
            import os, signal, time

            def test_a_unplugged(quelta):
                with quelta.measure("unplugged"):
                    time.sleep(0.1)
                    os.kill({first._proc.pid}, signal.SIGTERM)
                    deadline = time.monotonic() + 10  # until the library sees the hang-up
                    while not quelta.status.line_gone and time.monotonic() < deadline:
                        time.sleep(0.02)

            def test_b_back(quelta):
                with quelta.measure("back") as m:
                    time.sleep(0.2)
                m.check(mean_below=0.1)
        """, board=False)
        r, cases, _ = self.run_in(project, f"--quelta-port=board={link}",
                                  "--quelta-reconnect-wait=10")
        thread.join()
        for sim in replugged:
            sim.close()
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("the instrument is gone", cases["test_a_unplugged"].find("failure")
                      .get("message"))
        self.assertIsNone(cases["test_b_back"].find("failure"), r.stdout)
        self.assertGreater(blocks_of(cases["test_b_back"])["back"]["samples"], 1000)

    def test_an_instrument_that_does_not_come_back_fails_the_tests_that_use_it(self):
        sim = support.quelta.Simulator()
        self.addCleanup(sim.close)
        # Through a link that goes with the instrument, as /dev/serial/by-id's
        # do: the pseudo-terminal's own number is soon another simulator's
        # when tests run side by side, and that one would seem to be it, back.
        link = self.work / "board-port"
        os.symlink(sim.path, link)
        project = self.project(f"""
            import os, signal, time

            def test_a_unplugged(quelta):
                os.remove({str(link)!r})
                os.kill({sim._proc.pid}, signal.SIGTERM)
                # The next test's setup looks for the gone line: wait for the
                # library to see the hang-up, however slow the simulator's exit.
                deadline = time.monotonic() + 10
                while not quelta.status.line_gone and time.monotonic() < deadline:
                    time.sleep(0.02)

            def test_b(quelta):
                pass

            def test_c(quelta):
                pass

            def test_d_without_it():
                pass
        """, board=False)
        started = time.monotonic()
        r, cases, _ = self.run_in(project, f"--quelta-port={link}",
                                  "--quelta-reconnect-wait=0.5")
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        message = (f"quelta: the instrument {link} went and did not come back within 0.5 s "
                   "(--quelta-reconnect-wait)")
        for name in ("test_b", "test_c"):
            self.assertIn(message, cases[name].find("error").get("message"))
        self.assertIsNone(cases["test_a_unplugged"].find("failure"))
        self.assertIsNone(cases["test_d_without_it"].find("error"))

    def test_sigterm_stops_the_instrument_ends_the_simulator_and_writes_the_reports(self):
        started = self.work / "started"
        project = self.project(f"""
            import time
            from pathlib import Path

            def test_quick(quelta):
                with quelta.measure("quick"):
                    time.sleep(0.05)

            def test_long(quelta):
                with quelta.measure("long"):
                    Path({str(started)!r}).touch()
                    time.sleep(60)
        """, board=False)
        run = self.work / "run"
        shutil.copytree(project, run)
        proc = subprocess.Popen(
            [support.PYTEST_PYTHON, "-m", "pytest", "-p", "pytest_quelta", "-p",
             "no:cacheprovider", "--quelta-sim", f"--junitxml={self.work}/junit.xml",
             f"--quelta-report={self.work}/r.json"],
            cwd=run, env=support.child_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True)
        self.addCleanup(proc.kill)
        self.assertTrue(support.wait_until(started.exists, 30))
        children = Path(f"/proc/{proc.pid}/task/{proc.pid}/children").read_text().split()
        self.assertEqual(len(children), 1)  # the simulator
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 2, out)  # pytest's "interrupted"
        self.assertFalse(Path(f"/proc/{children[0]}").exists(), "the simulator still runs")
        cases = junit_cases(self.work / "junit.xml")
        self.assertIn("test_quick", cases)
        report = json.loads((self.work / "r.json").read_text())
        self.assertEqual([t["nodeid"] for t in report["tests"]], ["test_it.py::test_quick"])

    @unittest.skipUnless(has_xdist(), "no pytest-xdist (Debian: python3-pytest-xdist)")
    def test_xdist_merges_the_table_and_the_report(self):
        r, cases, run = self.run_in(EXAMPLES, "--quelta-sim", "-n", "2",
                                    "--quelta-report=r.json")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"\n=+ 1 failed, 3 passed in ")
        rows = summary_rows(r.stdout)
        self.assertEqual(sorted({row[0] for row in rows[1:]}),
                         sorted(f"test_board.py::{name}" for name in cases))
        report = json.loads((run / "project" / "r.json").read_text())
        self.assertEqual(len(report["tests"]), 4)

    @unittest.skipUnless(has_xdist(), "no pytest-xdist (Debian: python3-pytest-xdist)")
    def test_xdist_workers_sharing_one_port_are_told_how_to_share_it(self):
        sim = self.simulator()
        project = self.project("""
            import time, pytest

            @pytest.mark.parametrize("n", range(4))
            def test_it(quelta, n):
                time.sleep(0.5)
        """, board=False)
        r, _, _ = self.run_in(project, f"--quelta-port={sim.path}", "-n", "2")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"is in use by another pytest-xdist worker of this run "
                         r"\(pid \d+\): one instrument serves one worker; run with -p no:xdist, "
                         r"or send the tests that use it to one worker")

    def test_ini_options_and_environment_variables(self):
        project = self.project("""
            import time

            def test_it(quelta):
                with quelta.measure("it") as m:
                    time.sleep(0.1)
                assert m.supply == 3.3 and m.tick == 2e-5
        """, files={"pytest.ini": """
            [pytest]
            quelta_sim = true
            quelta_supply = 3.3
            quelta_tick = 1e-5
            quelta_report = from-ini.json
        """}, board=False)
        r, cases, run = self.run_in(project, env={"QUELTA_TICK": "2e-5"})
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("energy_J", blocks_of(cases["test_it"])["it"])
        self.assertTrue((run / "project" / "from-ini.json").exists())
        # The command line wins over both.
        r, _, _ = self.run_in(project, "--quelta-tick=1e-5", env={"QUELTA_TICK": "2e-5"})
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)

    def test_a_wrong_port_is_one_short_error_once(self):
        r, _, _ = self.run_in(EXAMPLES, "--quelta-port=/dev/quelta-no-such-port")
        out = r.stdout + r.stderr
        self.assertEqual(r.returncode, 4, out)
        self.assertEqual(out.count("cannot open /dev/quelta-no-such-port"), 1, out)
        self.assertIn("quelta: cannot open /dev/quelta-no-such-port: No such file or directory; "
                      "check the cable and the name", out)
        self.assertLess(len(out.splitlines()), 25, out)

    def test_a_port_given_apart_from_its_option_is_warned_of(self):
        # As an installed plugin is loaded: after pytest picked its rootdir.
        sim = self.simulator()
        project = self.project("def test_it(quelta):\n    pass\n", board=False)
        r = subprocess.run(
            [support.PYTEST_PYTHON, "-m", "pytest", "-p", "no:cacheprovider", "--quelta-port",
             sim.path, "--co"], cwd=project, env=support.child_env(PYTEST_PLUGINS="pytest_quelta"),
            capture_output=True, text=True, timeout=60)
        self.assertIn(f"quelta: pytest took its rootdir {os.path.dirname(sim.path)} from the "
                      "port's path; write --quelta-port=PATH (with '=')", r.stdout + r.stderr)


def read_store(db):
    """Every pair of instrument 1, as the store's layout decodes them."""
    def planes(b, n):
        out = bytearray(4 * n)
        for k in range(4):
            out[k::4] = b[k * n:(k + 1) * n]
        return struct.unpack(f"<{n}I", out)

    def unzig(z):
        return (z >> 1) ^ -(z & 1)

    pairs = []
    rows = db.execute("SELECT groups, base_time, base_code, prev_time, prev_current, first_time, "
                      "last_time, data FROM blocks WHERE instrument = 1 ORDER BY seq")
    for n, t, k, p, c, first, last, data in rows:
        b = zlib.decompress(data)
        # The trailer repeats the row's columns.
        trailer = struct.unpack("<qqdddd", b[-48:])
        assert trailer[:2] == (t, k) and trailer[4:] == (first, last), (trailer, t, k)
        assert (trailer[2], trailer[3]) == (p, c) or p is None and math.isnan(trailer[2])
        dt, dv, span = (planes(b[4 * n * i:4 * n * (i + 1)], n) for i in range(3))
        flags, x = b[12 * n:13 * n], 13 * n
        for i in range(n):
            t, k = t + unzig(dt[i]), k + unzig(dv[i])
            if flags[i] & 1:
                group = struct.unpack_from(f"<{2 * span[i]}d", b, x)
                x += 16 * span[i]
                pairs += list(zip(group[0::2], group[1::2]))
            else:
                assert span[i] == 1
                pairs.append((float(t), k / 1000))
        assert x == len(b) - 48
    return pairs


if __name__ == "__main__":
    unittest.main()
