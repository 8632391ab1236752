"""The README's Python examples run as shown, from the top of the checkout. The
install block (pip into a venv) is run by python.install (python_install_test.sh)
with the same commands against a scratch install of the library; the power test
shown is one of the sample project's, which python.plugin runs in full."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import support


def section():
    readme = (support.ROOT / "README.md").read_text()
    return readme.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]


def section_blocks(kind="sh"):
    return re.findall(rf"```{kind}\n(.*?)```", section(), re.S)


@unittest.skipUnless(support.SIM, "quelta-sim is not built")
class ReadmeExamples(unittest.TestCase):
    def run_block(self, block, status=0):
        # python3 is the interpreter with pytest, as on the reader's machine.
        bin_dir = tempfile.mkdtemp(prefix="quelta-readme-")
        self.addCleanup(shutil.rmtree, bin_dir)
        os.symlink(support.PYTEST_PYTHON or support.PYTHON, os.path.join(bin_dir, "python3"))
        env = support.child_env(PYTHONPATH=None)
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
        r = subprocess.run(["bash", "-e", "-c", block], cwd=support.ROOT, env=env,
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, status, r.stdout + r.stderr)
        return r.stdout

    def test_every_block_is_checked(self):
        blocks = section_blocks()
        # The recording's block is run by test_recording_record.py.
        self.assertEqual(len(blocks), 6,
                         "a new sh block in the README's Python section: check it here")
        self.assertIn("pip install --no-build-isolation --no-index ./python", blocks[4])
        self.assertIn("open_recording", blocks[5])
        self.assertEqual(len(section_blocks("python")), 1)

    def test_the_power_test_shown_is_the_sample_projects(self):
        shown = section_blocks("python")[0]
        examples = support.PYTHON_DIR / "examples" / "power_tests" / "test_board.py"
        self.assertIn(shown, examples.read_text())

    @unittest.skipUnless(support.PYTEST_PYTHON, support.NO_PYTEST)
    def test_power_tests(self):
        out = self.run_block(section_blocks()[2])
        self.assertRegex(out, r"\n=+ 3 passed, 1 deselected in ")
        self.assertIn("= quelta power figures =", out)
        self.assertRegex(out, r"test_board.py::test_transmission_phases +cycle / radio on +\d")

    @unittest.skipUnless(support.PYTEST_PYTHON, support.NO_PYTEST)
    @unittest.skipUnless(shutil.which("jq"), "no jq (Debian: jq)")
    def test_a_ci_job_charts_the_report(self):
        shutil.rmtree("/tmp/power-artifacts", ignore_errors=True)
        out = self.run_block(section_blocks()[3], status=1)  # the sample's peak test fails
        self.assertRegex(out, r"test_board.py::test_transmit_peak\tblock 1\t0\.000[\d.]+\tfail\n")
        self.assertRegex(out, r"test_board.py::test_sleep_current\tblock 1\t[\d.e-]+\tpass\n")
        self.assertRegex(out, r"test_board.py_test_transmit_peak-block_1.qrec\n"
                         r"[\w.]*test_board.py_test_transmit_peak-block_1.svg\n")

    def test_first_session(self):
        out = self.run_block(section_blocks()[0])
        self.assertRegex(out, r"firmware 103\n")
        self.assertRegex(out, r"\d+ pairs, mean [\d.]+ uA, max [\d.]+ uA")
        self.assertRegex(out, r"Status\(state=5, line_gone=False, .*lost=0, ")

    def test_selectors_and_asyncio(self):
        out = self.run_block(section_blocks()[1])
        self.assertIn("selectors, lost: [0, 0]\n", out)
        pairs = int(re.search(r"asyncio pairs: (\d+)", out).group(1))
        self.assertGreater(pairs, 40000)


if __name__ == "__main__":
    unittest.main()
