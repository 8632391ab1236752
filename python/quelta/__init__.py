"""Drive quelta current-measurement instruments from Python.

Loads libquelta.so through ctypes (standard library only) from, in order: the
path in the QUELTA_LIBRARY environment variable, the build directories of this
checkout (build/, then out/release/), the system's libraries (an installed
libquelta.so.1, through the dynamic loader). Importing the package calls the
library's Init once.

    import quelta
    with quelta.Simulator() as sim, quelta.Device(sim.path) as dev:
        print(dev.firmware)
        times, currents = dev.record(1.0)
        with dev.measure() as m:  # the figures of what the board drew inside
            ...
        m.check(mean_below=5e-6)  # amperes

Currents are microamperes (uA); times are device time units (10 us on the
simulator), whole numbers carried as floats. The figures of measured blocks
are in SI units, named with them (m.mean_A, m.charge_C).

quelta.open_recording("run.qrec") reads what quelta-record --store kept: its
samples, and figures of any window from its summaries.
"""

from typing import Any

from . import _library, _version
from .device import Columns, Device
from .errors import (
    ArgumentError,
    DeviceClosedError,
    LibraryLoadError,
    NoIdentityError,
    NoSamplesError,
    OverrunWarning,
    PortError,
    QueltaError,
    SimulatorError,
    UnpluggedError,
)
from .measure import Measure, Segment
from .recording import (ClockFit, Figures, Gap, Instrument, PlotColumns, Recording,
                        RecordingError, Samples, Span, open_recording)
from .simulator import Simulator
from .status import Status

__all__ = [
    "ArgumentError",
    "ClockFit",
    "Columns",
    "Device",
    "DeviceClosedError",
    "Figures",
    "Gap",
    "Instrument",
    "LibraryLoadError",
    "Measure",
    "NoIdentityError",
    "NoSamplesError",
    "OverrunWarning",
    "PlotColumns",
    "PortError",
    "QueltaError",
    "Recording",
    "RecordingError",
    "Samples",
    "Segment",
    "Simulator",
    "SimulatorError",
    "Span",
    "Status",
    "UnpluggedError",
    "__version__",
    "init",
    "library_path",
    "open_recording",
    "settings",
    "version",
]

_lib = _library.loaded()
library_path: str = _lib.path  # the file that was loaded


def __getattr__(name: str) -> Any:
    # The package's version is looked up when asked for, so that a package
    # without it (a copied tree) still imports; getattr(quelta, "__version__",
    # None) then gives None.
    if name == "__version__":
        try:
            return _version.version(_library.ROOT)
        except (OSError, ValueError, ImportError) as e:
            raise AttributeError(f"quelta.__version__: {e}") from None
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def init() -> None:
    """Loads the library's default switches and filter tables again (Init):
    noise_restrain 0, discharge on. Called once on import."""
    _library.init(_lib)


def version() -> str:
    """The library version text, e.g. "1031"."""
    return _lib.GetLibVersion().decode("ascii")


class _Settings:
    """The library-wide conditioning switches; they apply to every device."""

    @property
    def noise_restrain(self) -> int:
        """0 off, 1 low-current smoothing, 2 all filters (staged averaging and
        small-step hold too)."""
        if _lib.vars["FilterEnable"].value:
            return 2
        return 1 if _lib.vars["FilterEgEnable"].value else 0

    @noise_restrain.setter
    def noise_restrain(self, level: int) -> None:
        if isinstance(level, bool) or level not in (0, 1, 2):
            raise ArgumentError(f"noise_restrain must be 0, 1 or 2, not {level!r}")
        if _lib.SetNoiseRestrain(int(level)) != 0:
            raise QueltaError(f"the library refused noise_restrain {level}")

    @property
    def discharge(self) -> bool:
        """Discharge compensation on (True) or off (False)."""
        return bool(_lib.vars["DisChargeEnable"].value)

    @discharge.setter
    def discharge(self, on: bool) -> None:
        if not isinstance(on, bool) and on not in (0, 1):
            raise ArgumentError(f"discharge must be True or False, not {on!r}")
        if _lib.SetDisChargeEnable(1 if on else 0) != 0:
            raise QueltaError(f"the library refused discharge {on}")

    def __repr__(self) -> str:
        return f"<quelta settings noise_restrain={self.noise_restrain} discharge={self.discharge}>"


settings = _Settings()
