"""The README's Python examples run as shown, from the top of the checkout. The
install block (pip into a venv) is run by python.install (python_install_test.sh)
with the same commands against a scratch install of the library; the power test
shown is one of the sample project's, which python.plugin runs in full."""

import re
import shutil
import subprocess
import unittest

import support


def section():
    readme = (support.ROOT / "README.md").read_text()
    return readme.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]


def section_blocks(kind="sh"):
    return re.findall(rf"```{kind}\n(.*?)```", section(), re.S)


@unittest.skipUnless(support.SIM, "quelta-sim is not built")
class ReadmeExamples(unittest.TestCase):
    def run_block(self, block):
        r = subprocess.run(["bash", "-e", "-c", block], cwd=support.ROOT,
                           env=support.child_env(PYTHONPATH=None), capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_every_block_is_checked(self):
        blocks = section_blocks()
        self.assertEqual(len(blocks), 5,
                         "a new sh block in the README's Python section: check it here")
        self.assertIn("pip install --no-build-isolation --no-index ./python", blocks[3])
        self.assertEqual(len(section_blocks("python")), 1)

    def test_the_power_test_shown_is_the_sample_projects(self):
        shown = section_blocks("python")[0]
        examples = support.PYTHON_DIR / "examples" / "power_tests" / "test_board.py"
        self.assertIn(shown, examples.read_text())

    @unittest.skipUnless(shutil.which("pytest"), support.NO_PYTEST)
    def test_power_tests(self):
        out = self.run_block(section_blocks()[2])
        self.assertRegex(out, r"\n=+ 3 passed, 1 deselected in ")
        self.assertIn("= quelta power figures =", out)
        self.assertRegex(out, r"test_board.py::test_transmission_phases +cycle / radio on +\d")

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
