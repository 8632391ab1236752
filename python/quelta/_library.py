"""Finds and loads libquelta.so and declares the parts of its C interface that
the package uses: every function with its argument and result types, the
exported slot table and the stream status mirrored as ctypes structures, and
the settings variables.
"""

import ctypes
import ctypes.util
import glob
import os
import sys
import sysconfig
import threading
from ctypes import POINTER, Structure, c_char, c_char_p, c_double, c_int, c_int32, c_int64, c_uint8
from ctypes import c_uint16, c_uint32, c_uint64, c_void_p
from pathlib import Path
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterable, List, Mapping, Optional

from .errors import LibraryLoadError, QueltaError


def _checkout_root() -> Optional[Path]:
    """The checkout this package lives in (<root>/python/quelta/_library.py,
    with python/pyproject.toml beside it), or None for an installed package."""
    here = Path(__file__).resolve().parent.parent
    return here.parent if (here / "pyproject.toml").is_file() else None


ROOT = _checkout_root()

# Build directories of the checkout, searched in this order: the Quick start's
# build/ first, then the normal build of scripts/check.sh.
BUILD_DIRS = ("build", "out/release")

LIBRARY_FILE = "libquelta.so"
# The name the dynamic loader knows the installed library by (its SONAME).
SONAME = "libquelta.so.1"

# Link states of a slot (DeviceRecord.state), as in quelta.h.
STATE_AWAIT_IDENTITY = 1
STATE_STARTING = 3
STATE_STOPPED = 5

# Samples a device's ring holds; a host further behind than this has lost some.
RING_SAMPLES = 1_000_001
# Handles run from 1 to this; a closed one is given out again once all were used.
MAX_HANDLE = 127
# Longest device path OpenPort takes, not counting the NUL.
MAX_PORT_PATH = 15
BAUD_RATE = 921600

# Init, OpenPort and the setters that fill the library's one command frame
# (SetType, SetMode, SetVoltage, SetPower, StartSample) are called by one
# thread at a time, whatever the device.
command_lock = threading.RLock()


class FilterStage(Structure):
    _fields_ = [
        ("window", c_uint16),
        ("pos", c_uint32),
        ("fill", c_uint32),
        ("values", c_double * 300),
        ("lower", c_double),
        ("maxJump", c_double),
    ]


# Field for field the DeviceRecord of quelta.h. The binding reads portName,
# baudRate, type, state, recvCount and readCount; the rest is here so that the
# offsets and the size (the stride of QueltaDev) are the C ones.
class DeviceRecord(Structure):
    _fields_ = [
        ("portName", c_char * 16),
        ("fd", c_int32),
        ("baudRate", c_uint32),
        ("isOpen", c_int32),
        ("type", c_uint8),
        ("mode", c_uint8),
        ("voltage", c_uint8),
        ("fwVersion", c_void_p),
        ("samples", c_void_p),
        ("outBuf", c_void_p),
        ("lastOutTime", c_double),
        ("lastOutValue", c_double),
        ("writePos", c_int32),
        ("readPos", c_int32),
        ("recvCount", c_uint64),
        ("readCount", c_uint64),
        ("timeOffset", c_uint64),
        ("lastRawTime", c_uint64),
        ("stageCount", c_uint32),
        ("filterStartThreshold", c_double),
        ("stages", FilterStage * 6),
        ("stageSum", c_double),
        ("stageMean", c_double),
        ("kalmanP", c_double),
        ("kalmanPpred", c_double),
        ("kalmanX", c_double),
        ("kalmanK", c_double),
        ("kalmanQ", c_double),
        ("kalmanR", c_double),
        ("kalmanReset", c_int32),
        ("disLast", c_double),
        ("disActive", c_int32),
        ("disCount", c_int32),
        ("carryLen", c_int32),
        ("carryBuf", c_void_p),
        ("state", c_uint8),
        ("outCount", c_int32),
    ]


# Field for field the QueltaStatus of quelta.h.
class QueltaStatus(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("state", c_uint32),
        ("lineGone", c_int32),
        ("lineError", c_int32),
        ("received", c_uint64),
        ("handedOut", c_uint64),
        ("waiting", c_uint64),
        ("lost", c_uint64),
        ("bytesDiscarded", c_uint64),
        ("writeFailures", c_uint64),
        ("pendingPairs", c_uint32),
        ("reserved", c_uint32),
        ("stampDeviceTime", c_uint64),
        ("stampMonotonicNs", c_int64),
        ("stampRealtimeNs", c_int64),
        ("stamps", c_uint64),
    ]


# Every function the package calls: (result, arguments). Pointers the library
# keeps (the GetCurrent array) come back as plain addresses, and the batch
# buffer goes in as one. ctypes releases the GIL for every call, so WaitCurrent
# holds up no other Python thread.
PROTOTYPES = {
    "Init": (c_int, []),
    "GetLibVersion": (c_char_p, []),
    "OpenPort": (c_int, [c_char_p]),
    "ClosePort": (c_int, [c_int]),
    "SetType": (c_int, [c_int, c_int]),
    "SetMode": (c_int, [c_int, c_int]),
    "SetVoltage": (c_int, [c_int, c_int]),
    "SetPower": (c_int, [c_int, c_int]),
    "StartSample": (c_int, [c_int]),
    "StopSample": (c_int, [c_int]),
    "GetCurrent": (c_void_p, [c_int, POINTER(c_int)]),
    "GetCurrentLast": (c_double, [c_int]),
    "GetFwVersion": (c_char_p, [c_int]),
    "SetNoiseRestrain": (c_int, [c_int]),
    "SetDisChargeEnable": (c_int, [c_int]),
    "GetCurrentBatch": (c_int, [c_int, c_void_p, c_int]),
    "GetDeviceStatus": (c_int, [c_int, POINTER(QueltaStatus)]),
    "WaitCurrent": (c_int, [c_int, c_int, c_int]),
    "GetReadyFd": (c_int, [c_int]),
    "SetWakeBudget": (c_int, [c_int, c_int, c_int]),
}

# Exported variables the package reads.
VARIABLES: Dict[str, Any] = {
    "QueltaDev": DeviceRecord * 128,
    "SerialIndex": c_int32,
    "FilterEnable": c_int32,
    "FilterEgEnable": c_int32,
    "DisChargeEnable": c_int32,
}


class Library:
    """The loaded library: its functions as attributes, its variables in ``vars``."""

    if TYPE_CHECKING:
        # The functions of PROTOTYPES, set by __init__.
        def __getattr__(self, name: str) -> Any: ...

    def __init__(self, cdll: ctypes.CDLL, path: str) -> None:
        self.path = path
        self.vars: Dict[str, Any] = {}
        try:
            for name, (restype, argtypes) in PROTOTYPES.items():
                fn = getattr(cdll, name)
                fn.restype = restype
                fn.argtypes = argtypes
                setattr(self, name, fn)
            for name, ctype in VARIABLES.items():
                self.vars[name] = ctype.in_dll(cdll, name)
        except (AttributeError, ValueError) as e:
            raise LibraryLoadError(
                f"{path} is not the quelta library ({e}); set QUELTA_LIBRARY to the built "
                "libquelta.so"
            ) from None


def _build_candidates(root):
    if root is None:
        return
    for d in BUILD_DIRS:
        yield Path(root) / d / LIBRARY_FILE


def install_prefixes(package: Optional[Path] = None) -> List[Path]:
    """Where `cmake --install` may have put the library beside this package:
    the prefix above the lib/ the package was installed into
    (PREFIX/lib/python3.X/site-packages/quelta), the interpreter's prefixes
    (a venv, the system's) and CMake's default /usr/local."""
    package = Path(__file__).resolve().parent if package is None else package
    out = []
    for parent in package.parents:
        if parent.name in ("lib", "lib64"):
            out.append(parent.parent)
            break
    out += [Path(sys.prefix), Path(sys.base_prefix), Path("/usr/local")]
    return list(dict.fromkeys(out))


def linker_dirs(conf: str = "/etc/ld.so.conf") -> List[Path]:
    """The directories the dynamic linker is configured with (ld.so.conf and
    its includes), read directly: a library installed there before ldconfig
    ran is in no cache yet."""
    out: List[Path] = []

    def read(path: str, depth: int = 0) -> None:
        try:
            lines = Path(path).read_text().splitlines()
        except OSError:
            return
        for line in lines:
            line = line.split("#", 1)[0].strip()
            if line.startswith("include ") and depth < 4:
                pattern = line.split(None, 1)[1]
                if not os.path.isabs(pattern):
                    pattern = os.path.join(os.path.dirname(path), pattern)
                for included in sorted(glob.glob(pattern)):
                    read(included, depth + 1)
            elif line.startswith("/"):
                out.append(Path(line))

    read(conf)
    return list(dict.fromkeys(out))


def installed_dirs(prefixes: Optional[Iterable[Path]] = None,
                   conf: str = "/etc/ld.so.conf") -> List[Path]:
    """Library directories of the install prefixes (lib/<multiarch>, lib64,
    lib), then the linker's."""
    arch = sysconfig.get_config_var("MULTIARCH") or ""
    out = []
    for prefix in install_prefixes() if prefixes is None else prefixes:
        out += [Path(prefix) / "lib" / arch] if arch else []
        out += [Path(prefix) / "lib64", Path(prefix) / "lib"]
    return list(dict.fromkeys(out + linker_dirs(conf)))


class _LinkMap(Structure):
    _fields_ = [("l_addr", c_void_p), ("l_name", c_char_p)]


def _file_of(cdll, name):
    """The file the dynamic loader chose for a library loaded by name (its link
    map entry); name itself when the loader cannot say."""
    try:
        dlinfo = ctypes.CDLL(None).dlinfo
        dlinfo.argtypes = [c_void_p, c_int, c_void_p]
        entry = POINTER(_LinkMap)()
        if dlinfo(cdll._handle, 2, ctypes.byref(entry)) == 0 and entry:  # RTLD_DI_LINKMAP
            return os.fsdecode(entry.contents.l_name) or name
    except (AttributeError, OSError, ValueError):
        pass
    return name


def load(
    environ: Optional[Mapping[str, str]] = None,
    root: Optional[Path] = ROOT,
    find_library: Callable[[str], Optional[str]] = ctypes.util.find_library,
    soname: str = SONAME,
    installed: Optional[Iterable[Path]] = None,
) -> Library:
    """Loads the library from, in order: the path in QUELTA_LIBRARY; the build
    directories of the checkout (BUILD_DIRS under root; none when root is None,
    an installed package); the system's libraries, as find_library names them,
    then as the dynamic loader finds soname (LD_LIBRARY_PATH, the ld.so cache,
    /lib and /usr/lib); last soname in the directories an install puts it in
    (installed_dirs(), or those given), so that `cmake --install` and `pip
    install` need no variable and no ldconfig. A QUELTA_LIBRARY that does not
    load is an error of its own: the caller asked for that file. Raises
    LibraryLoadError naming every place tried."""
    environ = os.environ if environ is None else environ
    explicit = environ.get("QUELTA_LIBRARY")
    if explicit:
        try:
            return Library(ctypes.CDLL(explicit), explicit)
        except OSError as e:
            raise LibraryLoadError(
                f"cannot load QUELTA_LIBRARY={explicit}: {e}; point it at the built "
                "libquelta.so (build/libquelta.so after the Quick start) or unset it"
            ) from None
    tried = ["QUELTA_LIBRARY (not set)"]
    for candidate in _build_candidates(root):
        if not candidate.exists():
            tried.append(f"{candidate} (not there)")
            continue
        try:
            return Library(ctypes.CDLL(str(candidate)), str(candidate))
        except OSError as e:
            tried.append(f"{candidate} ({e})")
    name = find_library("quelta")
    if name is None:
        tried.append("the system's libraries (find_library('quelta') found none)")
    else:
        try:
            cdll = ctypes.CDLL(name)
            return Library(cdll, _file_of(cdll, name))
        except OSError as e:
            tried.append(f"the system's {name} ({e})")
    if soname != name:
        try:
            cdll = ctypes.CDLL(soname)
            return Library(cdll, _file_of(cdll, soname))
        except OSError as e:
            tried.append(f"the dynamic loader's {soname} ({e})")
    dirs = installed_dirs() if installed is None else list(installed)
    for d in dirs:
        candidate = Path(d) / soname
        if candidate.exists():
            try:
                return Library(ctypes.CDLL(str(candidate)), str(candidate))
            except OSError as e:
                tried.append(f"{candidate} ({e})")
    if dirs:
        tried.append(f"{soname} in {', '.join(map(str, dirs))} (none there)")
    raise LibraryLoadError(
        "cannot find libquelta.so; tried "
        + ", ".join(tried)
        + "; build it (cmake -S . -B build -G Ninja && cmake --build build), install it "
        "(and run ldconfig), or set QUELTA_LIBRARY to its path"
    )


_loaded: Optional[Library] = None
_loading = threading.Lock()


def init(lib: Library) -> None:
    """Init: the library's default switches and filter tables."""
    with command_lock:
        if lib.Init() != 0:
            raise QueltaError("the library's Init failed")


def loaded() -> Library:
    """The library of this process, loaded (and its Init called) by the first
    caller; every module that calls the library takes it from here, so each
    of them can be imported on its own."""
    global _loaded
    with _loading:
        if _loaded is None:
            lib = load()
            init(lib)
            _loaded = lib
        return _loaded
