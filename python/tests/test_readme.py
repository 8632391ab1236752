"""The README's Python example runs as shown, from the top of the checkout."""

import re
import subprocess
import unittest

import support


@unittest.skipUnless(support.SIM, "quelta-sim is not built")
class ReadmeExample(unittest.TestCase):
    def test_python_section_example_runs(self):
        readme = (support.ROOT / "README.md").read_text()
        section = readme.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
        blocks = re.findall(r"```sh\n(.*?)```", section, re.S)
        self.assertTrue(blocks, "no sh block in the README's Python section")
        r = subprocess.run(["bash", "-e", "-c", blocks[0]], cwd=support.ROOT,
                           env=support.child_env(PYTHONPATH=None), capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"firmware 103\n")
        self.assertRegex(r.stdout, r"\d+ pairs, mean [\d.]+ uA, max [\d.]+ uA")


if __name__ == "__main__":
    unittest.main()
