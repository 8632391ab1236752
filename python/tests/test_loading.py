"""Where the package finds libquelta.so, how it says so when it cannot, and that
its declarations of the C interface match the library."""

import ctypes
import os
import shutil
import subprocess
import sysconfig
import tempfile
import unittest
from pathlib import Path

import support
from quelta import _library


class LoadingOrder(unittest.TestCase):
    """_library.load against a made-up checkout whose build directories hold links
    to the real library."""

    def setUp(self):
        self.real = str(Path(support.quelta.library_path).resolve())
        self.root = Path(tempfile.mkdtemp(prefix="quelta-load-"))
        self.addCleanup(shutil.rmtree, self.root)
        self.asked = []

    def build_dir(self, rel, broken=False):
        d = self.root / rel
        d.mkdir(parents=True)
        lib = d / "libquelta.so"
        if broken:
            lib.write_text("not a library\n")
        else:
            lib.symlink_to(self.real)
        return str(lib)

    def find(self, result):
        def find_library(name):
            self.asked.append(name)
            return result

        return find_library

    def load(self, environ=None, found=None, soname="libquelta-absent.so.1", installed=()):
        return _library.load(environ or {}, self.root, self.find(found), soname, installed)

    def test_an_installed_library_is_found_beside_the_package_and_in_the_linkers_paths(self):
        # pip put the package in PREFIX/lib/python3.X/site-packages, cmake the
        # library in PREFIX/lib/<multiarch> or a directory of ld.so.conf, and
        # ldconfig has not run.
        prefix = self.root / "prefix"
        package = prefix / "lib" / "python3.11" / "site-packages" / "quelta"
        self.assertEqual(_library.install_prefixes(package)[0], prefix)
        arch = sysconfig.get_config_var("MULTIARCH")
        dirs = _library.installed_dirs([prefix], conf=str(self.root / "none.conf"))
        self.assertEqual(dirs, ([prefix / "lib" / arch] if arch else [])
                         + [prefix / "lib64", prefix / "lib"])
        libdir = prefix / "lib"
        libdir.mkdir(parents=True)
        (libdir / "libquelta-test.so.1").symlink_to(self.real)
        self.assertEqual(self.load(soname="libquelta-test.so.1", installed=dirs).path,
                         str(libdir / "libquelta-test.so.1"))
        (self.root / "ld.so.conf.d").mkdir()
        (self.root / "ld.so.conf").write_text("include ld.so.conf.d/*.conf\n# a comment\n")
        (self.root / "ld.so.conf.d" / "quelta.conf").write_text(f"{libdir}\n/usr/lib\n")
        self.assertEqual(_library.linker_dirs(str(self.root / "ld.so.conf")),
                         [libdir, Path("/usr/lib")])
        with self.assertRaises(support.quelta.LibraryLoadError) as cm:
            self.load(installed=[libdir])
        self.assertIn(f"libquelta-absent.so.1 in {libdir} (none there)", str(cm.exception))

    def test_each_place_in_turn(self):
        build = self.build_dir("build")
        release = self.build_dir("out/release")
        cases = [
            # (QUELTA_LIBRARY, build dirs to remove first, find_library's answer, expected)
            ({"QUELTA_LIBRARY": self.real}, [], None, self.real),
            ({}, [], None, build),
            ({}, ["build"], None, release),
            ({}, ["out"], self.real, self.real),
        ]
        for environ, remove, found, expected in cases:
            with self.subTest(environ=environ, removed=remove):
                for rel in remove:
                    shutil.rmtree(self.root / rel)
                self.assertEqual(self.load(environ, found).path, expected)
        self.assertEqual(self.asked, ["quelta"])
        # Last, the dynamic loader's own search for the SONAME; the path is the
        # file it chose. (This process has the library loaded already, which the
        # loader finds by its SONAME first.)
        self.assertEqual(Path(self.load(soname=_library.SONAME).path).resolve(),
                         Path(self.real).resolve())

    def test_nothing_found_names_every_place(self):
        with self.assertRaises(support.quelta.LibraryLoadError) as cm:
            self.load()
        message = str(cm.exception)
        for place in ("QUELTA_LIBRARY (not set)", str(self.root / "build" / "libquelta.so"),
                      str(self.root / "out/release" / "libquelta.so"), "find_library('quelta')",
                      "libquelta-absent.so.1", "set QUELTA_LIBRARY"):
            self.assertIn(place, message)
        self.assertIsInstance(cm.exception, ImportError)

    def test_a_file_that_does_not_load_is_passed_over_and_named(self):
        broken = self.build_dir("build", broken=True)
        release = self.build_dir("out/release")
        self.assertEqual(self.load().path, release)
        shutil.rmtree(self.root / "out")
        with self.assertRaises(support.quelta.LibraryLoadError) as cm:
            self.load()
        self.assertIn(broken, str(cm.exception))

    def test_a_quelta_library_that_does_not_load_is_not_replaced(self):
        self.build_dir("build")
        missing = str(self.root / "elsewhere" / "libquelta.so")
        with self.assertRaises(support.quelta.LibraryLoadError) as cm:
            self.load({"QUELTA_LIBRARY": missing})
        self.assertIn(f"QUELTA_LIBRARY={missing}", str(cm.exception))


class ImportInAFreshProcess(unittest.TestCase):
    """The search runs on import, from the package's own place in a checkout."""

    def run_python(self, code, cwd=None, **env):
        return subprocess.run([support.PYTHON, "-c", code], env=support.child_env(**env),
                              cwd=cwd, capture_output=True, text=True, timeout=60)

    def test_copied_checkout_finds_its_build_tree(self):
        root = Path(tempfile.mkdtemp(prefix="quelta-tree-"))
        self.addCleanup(shutil.rmtree, root)
        shutil.copytree(support.PYTHON_DIR / "quelta", root / "python" / "quelta")
        shutil.copy(support.PYTHON_DIR / "pyproject.toml", root / "python")
        (root / "build").mkdir()
        (root / "build" / "libquelta.so").symlink_to(Path(support.quelta.library_path).resolve())
        r = self.run_python("import quelta; print(quelta.library_path, quelta.version(), "
                            "getattr(quelta, '__version__', None))",
                            PYTHONPATH=str(root / "python"), QUELTA_LIBRARY=None)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Without the checkout's CMakeLists.txt there is no version to give.
        self.assertEqual(r.stdout.split(), [str(root / "build" / "libquelta.so"), "1031", "None"])

    @unittest.skipUnless(support.SIM, "quelta-sim is not built")
    def test_modules_on_their_own(self):
        # A bare package object stands in for quelta, so its __init__ does not
        # run: each module has only what it imports itself.
        code = f"""
import sys, time, types
package = types.ModuleType("quelta")
package.__path__ = [{str(support.PYTHON_DIR / "quelta")!r}]
sys.modules["quelta"] = package
import quelta.measure
print("measure needs device:", "quelta.device" in sys.modules)
from quelta.device import Device
from quelta.simulator import Simulator
with Simulator(executable={support.SIM!r}) as sim, Device(sim.path) as dev:
    times, _ = dev.record(0.2)
    with dev.measure() as m:
        time.sleep(0.1)
    print(len(times) > 1000, m.pairs > 1000, dev.status.lost)
"""
        r = self.run_python(code)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "measure needs device: False\nTrue True 0\n")

    def test_import_fails_with_the_reason(self):
        r = self.run_python("import quelta", QUELTA_LIBRARY="/nonexistent/libquelta.so")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("LibraryLoadError: cannot load QUELTA_LIBRARY=/nonexistent/libquelta.so",
                      r.stderr)


class Declarations(unittest.TestCase):
    def test_wrong_calls_fail_in_python(self):
        lib = support.quelta._lib
        for name, (_, argtypes) in _library.PROTOTYPES.items():
            if not argtypes:
                continue
            # A text where the first argument is a number, a number where it is a text.
            wrong = 7 if argtypes[0] is ctypes.c_char_p else "7"
            args = [wrong] + [0] * (len(argtypes) - 1)
            with self.subTest(name=name), self.assertRaises(ctypes.ArgumentError):
                getattr(lib, name)(*args)

    def test_structure_mirrors_match_the_c_layout(self):
        probe = os.environ.get("QUELTA_LAYOUT_PROBE")
        if not probe:
            self.skipTest("QUELTA_LAYOUT_PROBE (the python_layout program) is set by CTest")
        out = subprocess.run([probe], capture_output=True, text=True, check=True).stdout
        c = {name: int(value) for name, value in (line.split() for line in out.splitlines())}
        structs = {"DeviceRecord": _library.DeviceRecord, "QueltaStatus": _library.QueltaStatus}
        self.assertEqual({key.split(".")[0] for key in c}, set(structs))
        for key, value in c.items():
            struct_name, field = key.split(".")
            mirror = structs[struct_name]
            with self.subTest(field=key):
                if field == "sizeof":
                    self.assertEqual(ctypes.sizeof(mirror), value)
                else:
                    self.assertEqual(getattr(mirror, field).offset, value)
        # Every field of the status mirror is checked, so none can drift unseen.
        self.assertEqual({f for f, _ in _library.QueltaStatus._fields_},
                         {k.split(".")[1] for k in c if k.startswith("QueltaStatus.")} - {"sizeof"})


if __name__ == "__main__":
    unittest.main()
