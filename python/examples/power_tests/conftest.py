"""The board under test. On a bench this fixture would drive the board's
firmware (a serial console, a debugger) into each state; here it follows the
board that the simulated instrument plays (pytest --quelta-sim): it transmits
for 43 ms at 12 mA every 0.87 s and sleeps at 3.2 µA in between."""

import time

import pytest


class Board:
    def __init__(self, instrument):
        self.instrument = instrument

    def _until(self, arrived, what, timeout=3.0):
        deadline = time.monotonic() + timeout
        while True:
            current = self.instrument.latest()  # µA, the newest sample
            if current is not None and arrived(current):
                return
            if time.monotonic() > deadline:
                pytest.fail(f"the board did not {what} within {timeout:g} s", pytrace=False)
            time.sleep(0.001)

    def transmit(self):
        """Returns once the radio is on."""
        self._until(lambda ua: ua > 1000, "transmit")

    def sleep(self):
        """Returns once the board has gone to sleep."""
        self._until(lambda ua: ua < 100, "go to sleep")

    def fresh_sleep(self):
        """Returns just after a transmission, with the whole sleep ahead."""
        self.transmit()
        self.sleep()


@pytest.fixture
def board(quelta):
    return Board(quelta)
