"""python -m quelta: a recording with its summary, and the recorder's exit statuses."""

import subprocess
import tempfile
import unittest
from pathlib import Path

import support


def run(*args, timeout=60):
    return subprocess.run([support.PYTHON, "-m", "quelta", *args], env=support.child_env(),
                          capture_output=True, text=True, timeout=timeout)


@unittest.skipUnless(support.SIM, "quelta-sim is not built")
class Recording(unittest.TestCase):
    def test_simulator_summary_and_csv(self):
        with tempfile.TemporaryDirectory() as d:
            csv = Path(d) / "trace.csv"
            r = run("--duration", "0.5", "-o", str(csv))
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = dict(line.split(None, 1) for line in r.stdout.splitlines()[1:])
            self.assertEqual(r.stdout.splitlines()[0], "quelta summary")
            self.assertTrue(lines["port"].startswith("simulated instrument on /dev/pts/"))
            self.assertEqual(lines["firmware"], "103 (library 1031)")
            pairs = int(lines["pairs"].split()[0])
            self.assertGreater(pairs, 40000)
            self.assertRegex(lines["duration"],
                             rf"^{pairs} device time units, .* at 10 µs per unit$")
            self.assertRegex(lines["current"], r"^min -300.0 nA   mean .*   max 12.0\d mA$")
            self.assertNotIn("gaps", lines)
            rows = csv.read_text().splitlines()
            self.assertEqual(rows[:2], ["time,current_uA", "0,2.5"])
            self.assertEqual(len(rows), pairs + 1)


class Failures(unittest.TestCase):
    def test_exit_statuses(self):
        fake = support.FakeInstrument()  # never answers
        self.addCleanup(fake.close)
        cases = [
            (["--port", "/dev/ttyQUELTA-none"], 3, "quelta: cannot open /dev/ttyQUELTA-none: "),
            (["--port", fake.path, "--duration", "1"], 4,
             f"quelta: {fake.path}: no identity reply"),
            (["--duration", "0"], 2, "--duration: expected seconds above 0"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
