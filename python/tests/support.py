"""Shared pieces of the binding's tests: paths from the build, and a pseudo-terminal
that plays an instrument byte by byte."""

import os
import select
import struct
import subprocess
import sys
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
PYTHON_DIR = ROOT / "python"

# CTest sets these to the built targets; by hand, the build tree is searched.
if str(PYTHON_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_DIR))

# After the path is set; the tests take the package from here.
import quelta  # noqa: E402, F401
from quelta import simulator  # noqa: E402

# The package itself and these tests use no former name.
warnings.filterwarnings("error", r".* is deprecated: use ", DeprecationWarning)

SIM = simulator.find_simulator()
PYTHON = sys.executable
RECORD = os.environ.get("QUELTA_RECORD")  # the recorder, set by CTest


def python_with(module):
    """An interpreter that can import module: this one, else Debian's python3."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.access(python, os.X_OK) and subprocess.run(
                [python, "-c", f"import {module}"], capture_output=True).returncode == 0:
            return python
    return None


PYTEST_PYTHON = python_with("pytest")
NO_PYTEST = "no python3 with pytest (Debian: python3-pytest)"


def child_env(**changes):
    """os.environ with PYTHONPATH at this checkout's package and the changes
    applied (a value of None removes the variable)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(PYTHON_DIR)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


class FakeInstrument:
    """A pty whose master side the test drives: it answers only what the test
    writes, so it can stay silent where an instrument would reply."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)

    def identify(self, digits=(1, 2, 3), kind=3):
        """Writes an identity reply: code 0x02, firmware digits at 8..10, kind at 58."""
        reply = bytearray(64)
        reply[0] = 0x02
        reply[8:11] = bytes(digits)
        reply[58] = kind
        os.write(self.master, reply)

    def start_reply(self, type=0, word=0):
        """Answers a start command: code 0x03, the type, the initial current word."""
        os.write(self.master, bytes([0x03, type]) + struct.pack("<i", word))

    def stream(self, samples):
        """Writes 8-byte sample packets for (time, current word) pairs: the time
        word, the word's low three bytes and the checksum."""
        data = b"".join(packet(t, word) for t, word in samples)
        view = memoryview(data)
        while view:
            view = view[os.write(self.master, view):]

    def hang_up(self):
        """Closes the master side, as an unplugged adapter does."""
        os.close(self.master)
        self.master = -1

    def received(self, settle=0.3):
        """Every byte the host has written, until the line is quiet for `settle` s."""
        data = b""
        while select.select([self.master], [], [], settle)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
        return data

    def close(self):
        for fd in (self.master, self.slave):
            if fd < 0:
                continue
            try:
                os.close(fd)
            except OSError:
                pass


def packet(t, word):
    """The 8-byte packet that stores current word (0 to 8,388,607: that many uA)
    at device time t (below 2**29)."""
    head = struct.pack("<I", t) + struct.pack("<I", word)[:3]
    return head + bytes([sum(head) & 0xFF])


def frame_codes(data):
    """Command codes of the 64-byte frames in data."""
    return [data[i] for i in range(0, len(data) - 63, 64)]


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True
