"""Builds in a scratch directory: pip install ./python leaves no build/ or
quelta.egg-info/ in the checkout. The project's settings are in pyproject.toml."""

import atexit
import shutil
import tempfile

from setuptools import setup

scratch = tempfile.mkdtemp(prefix="quelta-build-")
atexit.register(shutil.rmtree, scratch, True)
setup(options={"build": {"build_base": f"{scratch}/build"}, "egg_info": {"egg_base": scratch}})
