"""The exceptions of the quelta package.

Every failure raises a QueltaError. Its message is one line that names the
device path (when there is one) and what to do about it; ``path`` holds the
path as the caller gave it.
"""

from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from ._stream import Columns


class QueltaError(Exception):
    """A quelta operation failed."""

    def __init__(self, message: str, path: Optional[str] = None) -> None:
        super().__init__(message)
        self.path = path


class LibraryLoadError(QueltaError, ImportError):
    """libquelta.so could not be found or loaded; the message lists the places tried."""


class ArgumentError(QueltaError, ValueError):
    """An argument is outside what the library accepts; nothing was sent."""


class PortError(QueltaError):
    """The port cannot be opened, or no longer takes commands (unplugged)."""


class NoIdentityError(QueltaError, TimeoutError):
    """The instrument did not answer the identity request in time."""


class NoSamplesError(QueltaError, TimeoutError):
    """No samples arrived after the start, or the stream stopped.

    Raised by record(), ``columns`` holds the pairs recorded before it (None
    elsewhere), so that a recording cut short loses nothing."""

    def __init__(self, message: str, path: Optional[str] = None,
                 columns: Optional["Columns"] = None) -> None:
        super().__init__(message, path)
        self.columns = columns


class UnpluggedError(NoSamplesError):
    """The line hung up or failed while the device was open: the instrument was
    unplugged or its adapter died. Raised once every pair stored before it has
    been handed out; ``errno`` is the line's error, None for a hang-up."""

    def __init__(self, message: str, path: Optional[str] = None, errno: Optional[int] = None,
                 columns: Optional["Columns"] = None) -> None:
        super().__init__(message, path, columns)
        # OSError's errno (TimeoutError is one) is an int; None here is a hang-up.
        self.errno = errno  # type: ignore[assignment]


class DeviceClosedError(QueltaError):
    """The device was used after close()."""


class SimulatorError(QueltaError):
    """The simulated instrument (quelta-sim) could not be found or started."""


class OverrunWarning(UserWarning):
    """The host fell a whole ring (1,000,001 samples) behind: some were overwritten unread."""
