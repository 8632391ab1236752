"""The package's version, which is the project's: the VERSION of project() in
the checkout's top CMakeLists.txt, the one place it is written. The build
(setup.py) reads it from there, and so does a package run from its checkout;
an installed package has it from its metadata. Standard library only, with
no import of the package, so that setup.py can load this file by its path."""

import re
from pathlib import Path
from typing import Optional

PROJECT_FILE = "CMakeLists.txt"
_PROJECT_VERSION = re.compile(r"^project\(\s*quelta\s+VERSION\s+([0-9][0-9.]*)\b", re.M)


def from_checkout(root: Path) -> str:
    """The version in root/CMakeLists.txt; ValueError when it names none."""
    text = (Path(root) / PROJECT_FILE).read_text(encoding="utf-8")
    found = _PROJECT_VERSION.search(text)
    if found is None:
        raise ValueError(f"{Path(root) / PROJECT_FILE} has no project(quelta VERSION x.y.z)")
    return found.group(1)


def version(root: Optional[Path]) -> str:
    """The package's version: from the checkout at root, or (root None, an
    installed package) from the installed distribution's metadata."""
    if root is not None:
        return from_checkout(root)
    from importlib import metadata

    return metadata.version("quelta")
