"""pytest plugin of the quelta package: power tests in a test suite.

Installed with the package (the pytest11 entry point); from a checkout without
installing, load it with ``pytest -p pytest_quelta``. Options:

  --quelta-port [NAME=]PATH  an instrument (repeatable); NAME names it for
                             quelta_devices (default: the port's file name)
  --quelta-sim               also a simulated instrument, named "sim"
  --quelta-supply V          the board's supply voltage: energy and power figures
  --quelta-tick S            seconds per device time unit (default 10 µs)

Fixtures: ``quelta``, the first instrument, opened and streaming (one per
session), and ``quelta_devices``, a dict of them all by name. Without an
instrument the tests that use them are skipped. Each measured block of a test
(``with quelta.measure() as m``) and each of its segments goes into the test's
report as record_property figures (quelta_block, then quelta_mean_A,
quelta_charge_C, ...) and into a table at the end of the terminal summary. The
marker ``@pytest.mark.quelta(mean_below=..., max_below=..., charge_below=...)``
measures the whole test and checks it.

The quelta package (and so libquelta.so) is imported only by a test session
that uses an instrument, so that an installed plugin costs other suites nothing.
"""

import contextlib
import os
import sys

import pytest

NO_INSTRUMENT = (
    "no quelta instrument: give --quelta-port PATH (or NAME=PATH, once per instrument), "
    "or --quelta-sim for the simulated one"
)
MARKER_KEYS = ("mean_below", "max_below", "charge_below", "device", "accept_loss")
WHOLE_TEST = "whole test"

_results_key = pytest.StashKey()  # [(nodeid, label, segment)] of the session
_device_key = pytest.StashKey()  # the device of a test's quelta marker
_ports_key = pytest.StashKey()  # [(name, path)] of --quelta-port


def pytest_addoption(parser):
    group = parser.getgroup("quelta", "power tests with quelta instruments")
    group.addoption("--quelta-port", action="append", default=[], metavar="[NAME=]PATH",
                    help="an instrument's serial port, e.g. /dev/ttyUSB0 or "
                    "board=/dev/serial/by-id/...; repeat it for several")
    group.addoption("--quelta-sim", action="store_true",
                    help='run a simulated instrument (quelta-sim), named "sim"')
    group.addoption("--quelta-supply", type=_positive("--quelta-supply"), metavar="V",
                    help="the voltage the board runs at: blocks add energy and mean power")
    group.addoption("--quelta-tick", type=_positive("--quelta-tick"), default=1e-5, metavar="S",
                    help="seconds per device time unit (default 0.00001, the simulator's; "
                    "give your instrument's)")


def _positive(option):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            value = None
        if value is None or not value > 0 or value == float("inf"):
            raise pytest.UsageError(f"{option}: expected a number above 0, got {text!r}")
        return value
    return parse


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "quelta(mean_below=None, max_below=None, charge_below=None, device=None, "
        "accept_loss=False): "
        "measure the whole test with the quelta instrument (or quelta_devices[device]) and check "
        "its figures (amperes, coulombs)",
    )
    config.stash[_results_key] = []
    ports = _instruments(config)
    if config.getoption("quelta_sim") and any(name == "sim" for name, _ in ports):
        raise pytest.UsageError(
            '--quelta-sim: an instrument of --quelta-port is named "sim" already')
    config.stash[_ports_key] = ports


def _instruments(config):
    """[(name, path)] of the --quelta-port options, in order."""
    out = []
    for spec in config.getoption("quelta_port"):
        name, sep, path = spec.partition("=")
        if not sep or "/" in name:
            name, path = os.path.basename(spec.rstrip("/")), spec
        if not name or not path:
            raise pytest.UsageError(f"--quelta-port {spec!r}: expected PATH or NAME=PATH")
        if any(name == n for n, _ in out):
            raise pytest.UsageError(
                f"--quelta-port {spec!r}: two instruments are named {name!r}; name them with "
                "NAME=PATH")
        out.append((name, path))
    return out


@pytest.fixture(scope="session")
def quelta_devices(pytestconfig):
    """The instruments of --quelta-port and --quelta-sim by name, each a
    quelta.Device opened and streaming for the whole session."""
    config = pytestconfig
    ports = list(config.stash[_ports_key])
    simulated = config.getoption("quelta_sim")
    if not ports and not simulated:
        pytest.skip(NO_INSTRUMENT)
    import quelta

    supply, tick = config.getoption("quelta_supply"), config.getoption("quelta_tick")
    with contextlib.ExitStack() as stack:
        if simulated:
            ports.append(("sim", stack.enter_context(quelta.Simulator()).path))
        devices = {}
        for name, path in ports:
            dev = stack.enter_context(quelta.Device(path, supply=supply, tick=tick))
            dev.start()
            devices[name] = dev
        yield devices


@pytest.fixture(scope="session")
def quelta(quelta_devices):
    """The first instrument (of --quelta-port, else --quelta-sim), opened and
    streaming: ``with quelta.measure() as m:`` in a test measures its block."""
    return next(iter(quelta_devices.values()))


@pytest.fixture(autouse=True)
def _quelta_marker(request):
    """Opens the instrument of a test's quelta marker before the test runs."""
    marker = request.node.get_closest_marker("quelta")
    if marker is None:
        return
    unknown = set(marker.kwargs) - set(MARKER_KEYS)
    if marker.args or unknown:
        raise pytest.UsageError(
            f"{request.node.nodeid}: @pytest.mark.quelta takes only {', '.join(MARKER_KEYS)} "
            f"as keywords, not {', '.join(sorted(unknown)) or repr(marker.args)}")
    name = marker.kwargs.get("device")
    if name is None:
        dev = request.getfixturevalue("quelta")
    else:
        devices = request.getfixturevalue("quelta_devices")
        if name not in devices:
            pytest.fail(f"@pytest.mark.quelta(device={name!r}): no such instrument "
                        f"(there are {', '.join(map(repr, devices))})", pytrace=False)
        dev = devices[name]
    request.node.stash[_device_key] = dev


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    measure = sys.modules.get("quelta.measure")  # imported by the fixtures, or by the test
    if measure is None:
        yield
        return
    blocks = []
    marker = item.get_closest_marker("quelta")
    dev = item.stash.get(_device_key, None)
    whole = None
    failure = None
    with measure.watching(blocks.append):
        if marker is not None and dev is not None:
            whole = dev.measure(WHOLE_TEST, accept_loss=marker.kwargs.get("accept_loss", False))
            whole.__enter__()
        outcome = yield
        if whole is not None:
            try:
                whole.__exit__(None, None, None)
                limits = {k: marker.kwargs[k] for k in MARKER_KEYS[:3] if k in marker.kwargs}
                if limits:
                    whole.check(**limits)
            except Exception as e:  # the check's, or the block's (lost samples, an unplug)
                failure = e
    _report(item, blocks)
    if failure is not None and outcome.excinfo is None:
        raise failure


def _report(item, blocks):
    results = item.config.stash[_results_key]
    unnamed = 0
    for block in blocks:
        label = block.name
        if label is None:
            unnamed += 1
            label = f"block {unnamed}"
        rows = [(label, block)]
        if len(block.segments) > 1 or block.segments and block.segments[0].name != "start":
            rows += [(f"{label} / {s.name}", s) for s in block.segments]
        for row_label, figures in rows:
            item.user_properties.append(("quelta_block", row_label))
            for key, value in figures.figures().items():
                shown = "" if value is None else _number(value)
                item.user_properties.append((f"quelta_{key}", shown))
            results.append((item.nodeid, row_label, figures))


def _number(value):
    """Figures with the digits the measurement carries, not a double's noise."""
    return value if isinstance(value, int) else float(f"{value:.9g}")


def pytest_terminal_summary(terminalreporter, config):
    results = config.stash.get(_results_key, [])
    if not results:
        return
    from quelta.measure import text

    def shown(value, unit):
        return "-" if value is None else text(value, unit)

    rows = [("test", "block or segment", "duration", "mean", "max", "charge")]
    for nodeid, label, f in results:
        rows.append((nodeid, label, text(f.duration_s, "s"), shown(f.mean_A, "A"),
                     shown(f.max_A, "A"), shown(f.charge_C, "C")))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    tr = terminalreporter
    tr.write_sep("=", "quelta power figures")
    for r in rows:
        left = [r[0].ljust(widths[0]), r[1].ljust(widths[1])]
        right = [r[i].rjust(widths[i]) for i in range(2, len(r))]
        tr.write_line("  ".join(left + right).rstrip())
