"""The pytest plugin: the sample project in python/examples/power_tests run by
pytest against the simulated instrument (exit status, the failure's message,
the JUnit XML properties, the summary table), named instruments, and the skip
without one."""

import json
import math
import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

import support

EXAMPLES = support.PYTHON_DIR / "examples" / "power_tests"


def run_pytest(project, *args, timeout=120, env=None, keep=None):
    """pytest in a copy of the project (so the checkout gets no cache), with the
    plugin of this checkout; keep: a directory to run in that the caller
    removes (for the files a run leaves)."""
    work = Path(keep or tempfile.mkdtemp(prefix="quelta-pytest-"))
    shutil.copytree(project, work / "project")
    r = subprocess.run(
        [support.PYTEST_PYTHON, "-m", "pytest", "-p", "pytest_quelta", "-p", "no:cacheprovider",
         "--junitxml", str(work / "junit.xml"), *args],
        cwd=work / "project", env=support.child_env(**(env or {})), capture_output=True,
        text=True, timeout=timeout)
    cases = junit_cases(work / "junit.xml")
    if keep is None:
        shutil.rmtree(work)
    return r, cases


def junit_cases(xml):
    cases = {}
    if xml.exists():
        for case in ET.parse(xml).iter("testcase"):
            cases[case.get("name")] = case
    return cases


def properties(case):
    """{name: value} of a testcase's quelta properties, numbers as floats."""
    out = {}
    for p in case.iter("property"):
        name, value = p.get("name"), p.get("value")
        if name.startswith("quelta."):
            try:
                out[name] = float(value) if value else None
            except ValueError:
                out[name] = value
    return out


def blocks_of(case):
    """{label: {figure: value}}: the figures of each block ("cycle") and
    segment ("cycle / radio on") of a testcase's properties, in their order."""
    blocks = {}
    for name, value in properties(case).items():
        parts = name.split(".")
        if "check" in parts or "artifact" in parts or parts[-1] == "verdict":
            continue
        label = " / ".join(parts[1:-1])
        blocks.setdefault(label, {})[parts[-1]] = value
    return blocks


def summary_rows(stdout):
    """The rows of the terminal summary's table, split into columns."""
    table = stdout.split("= quelta power figures =", 1)[1].splitlines()[1:]
    rows = []
    for line in table:
        if line.startswith("=") or line.startswith("quelta:"):
            break
        rows.append(re.split(r"\s{2,}", line.strip()))
    return rows


@unittest.skipUnless(support.SIM, "quelta-sim is not built")
@unittest.skipUnless(support.PYTEST_PYTHON, support.NO_PYTEST)
class SampleProject(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="quelta-pytest-"))
        cls.result, cls.cases = run_pytest(EXAMPLES, "--quelta-sim", "-rA",
                                           f"--quelta-report={cls.work}/power.json",
                                           keep=cls.work)
        cls.report = json.loads((cls.work / "power.json").read_text())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_outcomes_and_the_failure_message(self):
        r = self.result
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)  # tests failed
        self.assertRegex(r.stdout, r"\n=+ 1 failed, 3 passed in ")
        failures = {name: case.find("failure") for name, case in self.cases.items()}
        self.assertEqual([n for n, f in failures.items() if f is not None], ["test_transmit_peak"])
        self.assertRegex(failures["test_transmit_peak"].get("message"),
                         r"^AssertionError: max current 12\.0 mA over [\d.]+ m?s is above the "
                         r"limit 5\.00 mA, at [\d.]+ m?s into the block$")
        self.assertIn("E       AssertionError: max current 12.0 mA over", r.stdout)

    def test_junit_properties(self):
        sleep = blocks_of(self.cases["test_sleep_current"])
        self.assertEqual(list(sleep), ["block 1"])
        b = sleep["block 1"]
        self.assertEqual(set(b), {"duration_s", "duration_units", "samples", "lost", "mean_A",
                                  "min_A", "max_A", "charge_C"})
        props = properties(self.cases["test_sleep_current"])
        self.assertEqual(props["quelta.block 1.check.mean_below.limit"], 5e-6)
        self.assertEqual(props["quelta.block 1.check.mean_below.verdict"], "pass")
        self.assertEqual(props["quelta.block 1.verdict"], "pass")
        self.assertGreater(b["duration_s"], 0.1)
        self.assertLess(b["mean_A"], 5e-6)
        self.assertEqual(b["lost"], 0)
        self.assertTrue(math.isclose(b["charge_C"],
                                     b["mean_A"] * b["duration_s"], rel_tol=1e-6))

        phases = blocks_of(self.cases["test_transmission_phases"])
        self.assertEqual(list(phases),
                         ["cycle", "cycle / start", "cycle / radio on", "cycle / sleep"])
        radio = properties(self.cases["test_transmission_phases"])
        self.assertEqual(radio["quelta.cycle.radio on.check.charge_below.limit"], 600e-6)
        self.assertEqual(radio["quelta.cycle.radio on.check.max_below.verdict"], "pass")
        # The marks follow the burst as the test saw it: the radio's segment
        # holds it, the sleep's none of it.
        self.assertGreaterEqual(phases["cycle / radio on"]["max_A"], 11.98e-3)
        self.assertLess(phases["cycle / sleep"]["max_A"], 100e-6)
        parts = [phases[k]["charge_C"] for k in list(phases)[1:]]
        self.assertTrue(math.isclose(sum(parts), phases["cycle"]["charge_C"], rel_tol=1e-6))

        whole = blocks_of(self.cases["test_duty_cycle"])["whole test"]
        self.assertGreater(whole["duration_s"], 0.5)
        self.assertLess(whole["mean_A"], 2e-3)
        # A failing test has its figures too.
        peak = blocks_of(self.cases["test_transmit_peak"])["block 1"]
        self.assertGreater(peak["max_A"], 12e-3)
        props = properties(self.cases["test_transmit_peak"])
        self.assertEqual(props["quelta.block 1.check.max_below.verdict"], "fail")
        self.assertEqual(props["quelta.block 1.verdict"], "fail")

    def test_the_report_has_every_block_with_its_checks(self):
        report = self.report
        self.assertEqual(report["version"], 1)
        tests = {t["nodeid"]: t for t in report["tests"]}
        self.assertEqual(set(tests), {f"test_board.py::{n}" for n in self.cases})
        peak = tests["test_board.py::test_transmit_peak"]
        self.assertEqual(peak["outcome"], "failed")
        [block] = peak["blocks"]
        self.assertEqual(block["name"], "block 1")
        self.assertEqual(block["verdict"], "fail")
        self.assertEqual(block["checks"], [{"check": "max_below", "figure": "max_A",
                                            "value": block["figures"]["max_A"], "limit": 5e-3,
                                            "verdict": "fail"}])
        cycle = tests["test_board.py::test_transmission_phases"]["blocks"][0]
        self.assertEqual([s["name"] for s in cycle["segments"]], ["start", "radio on", "sleep"])
        radio = cycle["segments"][1]
        self.assertEqual([(c["check"], c["verdict"]) for c in radio["checks"]],
                         [("max_below", "pass"), ("charge_below", "pass")])
        self.assertEqual(radio["figures"], blocks_of(
            self.cases["test_transmission_phases"])["cycle / radio on"])

    def test_summary_table(self):
        rows = summary_rows(self.result.stdout)
        self.assertEqual(rows[0], ["test", "block or segment", "duration", "mean", "max", "charge",
                                   "checks"])
        self.assertEqual([r[:2] for r in rows[1:]], [
            ["test_board.py::test_sleep_current", "block 1"],
            ["test_board.py::test_transmit_peak", "block 1"],
            ["test_board.py::test_transmission_phases", "cycle"],
            ["test_board.py::test_transmission_phases", "cycle / start"],
            ["test_board.py::test_transmission_phases", "cycle / radio on"],
            ["test_board.py::test_transmission_phases", "cycle / sleep"],
            ["test_board.py::test_duty_cycle", "whole test"],
        ])
        figure = r"-?\d+(\.\d+)? (f|p|n|µ|m|)"
        for row in rows[1:]:
            self.assertRegex(row[2], r"^\d+(\.\d+)? (µs|ms|s)$")
            for cell, unit in zip(row[3:6], ("A", "A", "C")):
                self.assertRegex(cell, f"^{figure}{unit}$")
        self.assertRegex(rows[5][3], r" mA$")  # the radio's mean, in its unit
        self.assertRegex(rows[1][3], r" µA$")
        self.assertEqual([r[6] if len(r) > 6 else "" for r in rows[1:3]], ["pass", "fail"])


@unittest.skipUnless(support.SIM, "quelta-sim is not built")
@unittest.skipUnless(support.PYTEST_PYTHON, support.NO_PYTEST)
class Options(unittest.TestCase):
    def project(self, source):
        d = Path(tempfile.mkdtemp(prefix="quelta-project-"))
        self.addCleanup(shutil.rmtree, d)
        (d / "test_it.py").write_text(textwrap.dedent(source))
        return d

    def test_named_ports_supply_and_a_marker_on_one_of_them(self):
        with support.quelta.Simulator() as a, support.quelta.Simulator() as b:
            project = self.project(f"""
                import os, time, pytest

                def test_names(quelta, quelta_devices):
                    assert list(quelta_devices) == ["board", {os.path.basename(b.path)!r}]
                    assert quelta is quelta_devices["board"] and quelta.started
                    assert quelta.path == {a.path!r}
                    with quelta_devices[{os.path.basename(b.path)!r}].measure("second") as m:
                        time.sleep(0.1)
                    assert m.supply == 3.3

                @pytest.mark.quelta(device="board", mean_below=1e-9)
                def test_marker_fails():
                    time.sleep(0.1)
            """)
            r, cases = run_pytest(project, "--quelta-port", f"board={a.path}",
                                  "--quelta-port", b.path, "--quelta-supply", "3.3")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIsNone(cases["test_names"].find("failure"))
        second = blocks_of(cases["test_names"])["second"]
        self.assertAlmostEqual(second["energy_J"], second["charge_C"] * 3.3)
        self.assertAlmostEqual(second["mean_power_W"], second["mean_A"] * 3.3)
        self.assertRegex(cases["test_marker_fails"].find("failure").get("message"),
                         r"whole test: mean current [\d.]+ (µ|m)A over [\d.]+ m?s is above the "
                         r"limit "
                         r"1\.00 nA")

    def test_without_an_instrument_the_tests_are_skipped_with_how_to_give_one(self):
        r, cases = run_pytest(EXAMPLES, "-rs")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"\n=+ 4 skipped in ")
        self.assertIn("no quelta instrument: give --quelta-port=PATH (or NAME=PATH, once per "
                      "instrument), or --quelta-sim for the simulated one", r.stdout)
        self.assertNotIn("quelta power figures", r.stdout)

    def test_bad_options_are_usage_errors(self):
        cases = [
            (["--quelta-supply", "-1"], "--quelta-supply: expected a number above 0, got '-1'"),
            (["--quelta-port", "/dev/a/x", "--quelta-port", "/dev/b/x"],
             "two instruments are named 'x'; name them with NAME=PATH"),
        ]
        project = self.project("def test_it(quelta):\n    pass\n")
        for args, message in cases:
            with self.subTest(args=args):
                r, _ = run_pytest(project, *args)
                self.assertEqual(r.returncode, 4, r.stdout + r.stderr)  # pytest's usage error
                self.assertIn(message, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
