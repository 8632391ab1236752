"""Builds in a scratch directory: pip install ./python leaves no build/ or
quelta.egg-info/ in the checkout. The project's settings are in pyproject.toml;
the version is the project's, read from the checkout's CMakeLists.txt (pip
builds in place, from pip 21.3 on)."""

import atexit
import importlib.util
import shutil
import sys
import tempfile
from pathlib import Path

from setuptools import setup

here = Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("quelta_version", here / "quelta" / "_version.py")
versions = importlib.util.module_from_spec(spec)
spec.loader.exec_module(versions)
try:
    version = versions.from_checkout(here.parent)
except OSError as e:
    sys.exit(f"cannot read the project's version ({e}); build the package from the checkout's "
             "python/ directory with pip 21.3 or later, which builds it in place")

scratch = tempfile.mkdtemp(prefix="quelta-build-")
atexit.register(shutil.rmtree, scratch, True)
setup(version=version,
      options={"build": {"build_base": f"{scratch}/build"}, "egg_info": {"egg_base": scratch}})
