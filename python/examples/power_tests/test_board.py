"""Power tests of a board: pytest --quelta-sim (or --quelta-port /dev/ttyUSB0)."""

import time

import pytest


def test_sleep_current(quelta, board):
    board.fresh_sleep()
    with quelta.measure() as m:
        time.sleep(0.25)
    m.check(mean_below=5e-6)  # A


def test_transmit_peak(quelta, board):
    # Fails: the radio's burst peaks at 12 mA.
    board.fresh_sleep()
    with quelta.measure() as m:
        board.transmit()
        board.sleep()
    m.check(max_below=5e-3)


def test_transmission_phases(quelta, board):
    board.fresh_sleep()
    with quelta.measure("cycle") as m:
        board.transmit()
        m.mark("radio on")
        board.sleep()
        m.mark("sleep")
        time.sleep(0.2)
    m.segment("radio on").check(max_below=15e-3, charge_below=600e-6)  # A, C
    m.segment("sleep").check(mean_below=5e-6)


@pytest.mark.quelta(mean_below=2e-3)
def test_duty_cycle():
    time.sleep(1.0)  # the board's own cycle, a transmission or two
