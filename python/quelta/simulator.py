"""quelta.Simulator: the simulated instrument (quelta-sim) as a context manager."""

import os
import selectors
import shutil
import subprocess
import time
from pathlib import Path
from typing import IO, List, Mapping, Optional, cast

from . import _library as L
from .errors import SimulatorError


def find_simulator(environ: Optional[Mapping[str, str]] = None,
                   root: Optional[Path] = L.ROOT) -> Optional[str]:
    """The quelta-sim executable: the path in QUELTA_SIM, the build directories
    of this checkout (<build>/sim/quelta-sim; none for an installed package),
    the PATH, then the bin/ of the prefix the loaded library was installed in
    and of the package's install prefixes. None if none."""
    environ = os.environ if environ is None else environ
    if environ.get("QUELTA_SIM"):
        return environ["QUELTA_SIM"]
    for candidate in _build_candidates(root):
        if os.access(candidate, os.X_OK):
            return str(candidate)
    found = shutil.which("quelta-sim", path=environ.get("PATH"))
    if found:
        return found
    for candidate in _installed_candidates():
        if os.access(candidate, os.X_OK):
            return str(candidate)
    return None


def _installed_candidates(library: Optional[str] = None) -> List[Path]:
    """PREFIX/bin/quelta-sim above the library's directory (PREFIX/lib or
    PREFIX/lib/<multiarch>), then of each install prefix."""
    out = []
    if library is None:
        library = L.loaded().path
    for parent in list(Path(os.path.realpath(library)).parents)[:3]:
        out.append(parent / "bin" / "quelta-sim")
    out += [p / "bin" / "quelta-sim" for p in L.install_prefixes()]
    return list(dict.fromkeys(out))


def _build_candidates(root: Optional[Path]) -> List[Path]:
    return [] if root is None else [Path(root) / d / "sim" / "quelta-sim" for d in L.BUILD_DIRS]


class Simulator:
    """Runs quelta-sim and holds the pseudo-terminal path it serves (``path``),
    to hand to quelta.Device. Arguments are quelta-sim's options, e.g.
    Simulator("--rate", "100"). close() (or leaving the with block) ends it,
    which the open Device sees as an unplug."""

    def __init__(self, *options: object, executable: Optional[str] = None,
                 timeout: float = 5.0) -> None:
        exe = executable or find_simulator()
        if exe is None:
            raise SimulatorError(
                "cannot find quelta-sim (looked at QUELTA_SIM, "
                + "".join(f"{c}, " for c in _build_candidates(L.ROOT))
                + "the PATH); build the checkout or set QUELTA_SIM to the executable"
            )
        self.executable: str = exe
        try:
            self._proc = subprocess.Popen(
                [exe, *map(str, options)],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
        except OSError as e:
            raise SimulatorError(
                f"cannot run {exe}: {e.strerror}; set QUELTA_SIM to quelta-sim") from None
        # Both are pipes, as asked for above.
        self._stdout = cast(IO[bytes], self._proc.stdout)
        self._stderr = cast(IO[bytes], self._proc.stderr)
        self.path: str = self._read_path(timeout)

    def _read_path(self, timeout: float) -> str:
        """The first line quelta-sim prints: the port path."""
        out = self._stdout
        data = b""
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as sel:
            sel.register(out, selectors.EVENT_READ)
            while b"\n" not in data:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    break
                chunk = os.read(out.fileno(), 256)
                if not chunk:
                    break
                data += chunk
        if b"\n" not in data:
            self._end()
            err = self._stderr.read().decode(errors="replace").strip()
            self.close()
            raise SimulatorError(
                f"{self.executable} printed no port path within {timeout:g} s"
                + (f": {err}" if err else "")
            )
        return data.split(b"\n", 1)[0].decode()

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<quelta.Simulator {getattr(self, 'path', '?')}>"

    def _end(self) -> None:
        """SIGTERM, then SIGKILL if it has not ended within 5 s."""
        proc = self._proc
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def close(self) -> None:
        """Ends the simulator. Safe to call twice."""
        self._end()
        self._stdout.close()
        self._stderr.close()
