"""Opening a port for the library, with messages that say what is wrong: a
missing device, permissions, a path too long for the library, a port that
another program (or this one) holds, all handles in use."""

from __future__ import annotations

import errno
import fcntl
import os
import threading
from typing import Dict, Tuple

from . import _library as L
from .errors import PortError

_lib = L.loaded()

# Handles of the ports this process opened, by the device path OpenPort was
# given, so that a second open of one names the first.
_held: Dict[str, int] = {}
_held_lock = threading.Lock()


def resolve(path: str) -> Tuple[str, str]:
    """The path to open (a /dev/serial/by-id link followed to the device) and
    the label messages use ("link (device)")."""
    device = os.path.realpath(path)
    label = path if device == path else f"{path} ({device})"
    return device, label


def open_port(path: str, device: str, label: str) -> int:
    """OpenPort on device (resolved from path, the caller's); its handle, or
    PortError with what to do."""
    probe = _probe(path, device, label)
    try:
        with L.command_lock:
            handle = _lib.OpenPort(os.fsencode(device))
        if handle < 0:
            raise _open_failed(probe, path, device, label)
    finally:
        os.close(probe)
    with _held_lock:
        _held[device] = handle
    return handle


def closed(device: str, handle: int) -> None:
    """The handle of device was closed."""
    with _held_lock:
        if _held.get(device) == handle:
            del _held[device]


def _probe(path: str, device: str, label: str) -> int:
    """Opens the port once before the library does, for messages that say
    what is wrong; the descriptor stays open until OpenPort has the port, so
    the line is not hung up in between. It holds no lock: OpenPort takes the
    port's flock itself, and a lock held here would make it fail."""
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        if e.errno == errno.EBUSY:
            raise _in_use(path, device, label) from None
        raise PortError(f"cannot open {label}: {e.strerror}; {_open_hint(e.errno)}", path) from None
    problem = None
    if not os.isatty(fd):
        problem = (
            f"{label} is not a serial port (not a terminal); pass the instrument's "
            "port, quelta-record --list shows them"
        )
    elif len(os.fsencode(device)) > L.MAX_PORT_PATH:
        problem = (
            f"cannot open {label}: the library takes port paths of at most "
            f"{L.MAX_PORT_PATH} characters; make a shorter link to it "
            f"(ln -s {device} /tmp/quelta0) and pass that"
        )
    if problem:
        os.close(fd)
        raise PortError(problem, path)
    if _locked_elsewhere(fd):
        os.close(fd)
        raise _in_use(path, device, label)
    return fd


def _in_use(path: str, device: str, label: str) -> PortError:
    """The PortError for a port that someone else holds: a Device of this
    program, or another program."""
    with _held_lock:
        handle = _held.get(device)
    if handle is not None:
        return PortError(
            f"cannot open {label}: this program has it open already (handle "
            f"{handle}); use that Device, or close it first",
            path,
        )
    return PortError(
        f"cannot open {label}: the port is in use by another program; close that "
        f"program (fuser {device} names it) and try again",
        path,
    )


def _open_failed(probe: int, path: str, device: str, label: str) -> PortError:
    """The PortError for an OpenPort that failed after the probe passed."""
    if _locked_elsewhere(probe):  # taken between the probe and OpenPort
        return _in_use(path, device, label)
    with _held_lock:
        held = len(_held)
    if held >= L.MAX_HANDLE:
        return PortError(
            f"cannot open {label}: all {L.MAX_HANDLE} device handles of this process "
            "are in use; close a Device first",
            path,
        )
    return PortError(
        f"cannot open {label}: the library could not set up the serial line; "
        "check that it is the instrument's port",
        path,
    )


def _open_hint(err: int) -> str:
    if err in (errno.ENOENT, errno.ENODEV, errno.ENXIO):
        return "check the cable and the name; quelta-record --list shows the ports"
    if err in (errno.EACCES, errno.EPERM):
        return ("add yourself to the dialout group (sudo usermod -aG dialout $USER, then log in "
                "again)")
    if err == errno.EBUSY:
        return "another program holds the port; close it"
    if err == errno.EISDIR:
        return "pass the device file, e.g. /dev/ttyUSB0"
    return "check the port; quelta-record --list shows the ports"


def _locked_elsewhere(fd: int) -> bool:
    """Whether another open of the port holds its flock (as OpenPort takes it);
    the probe's own lock is let go at once."""
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False  # a file that takes no locks; OpenPort does not insist either
    fcntl.flock(fd, fcntl.LOCK_UN)
    return False
