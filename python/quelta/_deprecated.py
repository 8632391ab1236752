"""Former names of the package's attributes, kept for a release."""

import warnings
from typing import Any, Optional


class renamed:
    """A class attribute that stands for the attribute `new` under its former
    name: reading it through an instance warns (a DeprecationWarning that names
    the new one) and gives the new one, a bound method for a method."""

    def __init__(self, new: str) -> None:
        self.new = new
        self.old = new

    def __set_name__(self, owner: type, name: str) -> None:
        self.old = name

    def __get__(self, obj: Any, objtype: Optional[type] = None) -> Any:
        if obj is None:
            return self
        cls = type(obj).__name__
        warnings.warn(f"{cls}.{self.old} is deprecated: use {cls}.{self.new}",
                      DeprecationWarning, stacklevel=2)
        return getattr(obj, self.new)
