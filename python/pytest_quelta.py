"""pytest plugin of the quelta package: power tests in a test suite.

Installed with the package (the pytest11 entry point); from a checkout without
installing, load it with ``pytest -p pytest_quelta``. Options (each also an ini
option of pytest.ini or pyproject.toml, named quelta_port and so on; the
port, supply and tick also environment variables QUELTA_PORT, QUELTA_SUPPLY,
QUELTA_TICK; the command line wins, then the environment, then the ini file):

  --quelta-port=[NAME=]PATH  an instrument (repeatable); NAME names it for
                             quelta_devices (default: the port's file name)
  --quelta-sim               also a simulated instrument, named "sim"
  --quelta-supply=V          the board's supply voltage: energy and power figures
  --quelta-tick=S            seconds per device time unit (default 10 µs)
  --quelta-report=FILE       every test's blocks, figures and checks as JSON
  --quelta-baseline=FILE     a report of an earlier run, for check(baseline=True)
  --quelta-save-baseline=FILE  this run's report, to be a later run's baseline
  --quelta-baseline-missing=report|fail  a block the baseline lacks (report)
  --quelta-artifacts=DIR     each failing block's trace (a recording store) and plot
  --quelta-reconnect-wait=S  how long to wait for an unplugged instrument to come
                             back before the next test (default 10; 0: not at all)

Write --quelta-port=PATH with the "=": pytest takes a path given as a separate
argument for one of its own when it picks the rootdir (before plugins load).

Fixtures: ``quelta``, the first instrument, opened and streaming (one per
session), and ``quelta_devices``, a dict of them all by name. Without an
instrument the tests that use them are skipped. Each measured block of a test
(``with quelta.measure() as m``) is reported under its name ("block N" for
the Nth unnamed one to end), its segments and bursts under theirs: JUnit XML
properties quelta.BLOCK.FIGURE and quelta.BLOCK.SEGMENT.FIGURE, and per check
quelta.BLOCK[.SEGMENT].check.CHECK.limit and .verdict; a row of the table at
the end of the terminal summary; an entry of --quelta-report. The marker
``@pytest.mark.quelta(mean_below=..., ...)`` measures the whole test and checks
it. Under pytest-xdist the table and the report hold every worker's tests.

The quelta package (and so libquelta.so) is imported only by a test session
that uses an instrument, so that an installed plugin costs other suites nothing.
"""

import contextlib
import datetime
import json
import math
import os
import re
import signal
import sys
import threading
import time
import warnings
from pathlib import Path

import pytest

NO_INSTRUMENT = (
    "no quelta instrument: give --quelta-port=PATH (or NAME=PATH, once per instrument), "
    "or --quelta-sim for the simulated one"
)
CHECK_KEYS = ("mean_below", "mean_above", "max_below", "min_above", "charge_below",
              "charge_above", "energy_below", "power_below", "duration_below", "duration_above")
MARKER_KEYS = CHECK_KEYS + ("device", "accept_loss")
WHOLE_TEST = "whole test"
REPORT_VERSION = 1
# The trace of a failing block reaches this far to either side.
ARTIFACT_MARGIN_S = 0.05

_results_key = pytest.StashKey()  # [test entry] of the session, from the test reports
_device_key = pytest.StashKey()  # the device of a test's quelta marker
_ports_key = pytest.StashKey()  # [(name, path)] of --quelta-port
_devices_key = pytest.StashKey()  # the session's devices once opened: {name: Device}
_entries_key = pytest.StashKey()  # a test's block entries, for its report
_baseline_key = pytest.StashKey()  # {(nodeid, block, segment): figures} of --quelta-baseline
_state_key = pytest.StashKey()  # _Session

# The settings that an environment variable gives too.
_SETTINGS = {
    "quelta_port": "QUELTA_PORT",
    "quelta_supply": "QUELTA_SUPPLY",
    "quelta_tick": "QUELTA_TICK",
}


def pytest_addoption(parser):
    group = parser.getgroup("quelta", "power tests with quelta instruments")
    group.addoption("--quelta-port", action="append", default=[], metavar="[NAME=]PATH",
                    help="an instrument's serial port, e.g. --quelta-port=/dev/ttyUSB0 or "
                    "board=/dev/serial/by-id/...; repeat it for several (ini quelta_port, "
                    "QUELTA_PORT: space-separated)")
    group.addoption("--quelta-sim", action="store_true", default=None,
                    help='run a simulated instrument (quelta-sim), named "sim" (ini quelta_sim)')
    group.addoption("--quelta-supply", metavar="V",
                    help="the voltage the board runs at: blocks add energy and mean power "
                    "(ini quelta_supply, QUELTA_SUPPLY)")
    group.addoption("--quelta-tick", metavar="S",
                    help="seconds per device time unit (default 0.00001, the simulator's; "
                    "give your instrument's; ini quelta_tick, QUELTA_TICK)")
    group.addoption("--quelta-report", metavar="FILE",
                    help="write every test's blocks, segments, figures and checks to FILE (JSON)")
    group.addoption("--quelta-baseline", metavar="FILE",
                    help="the --quelta-report of an earlier run, for m.check(baseline=True)")
    group.addoption("--quelta-save-baseline", metavar="FILE",
                    help="write this run's report to FILE, a baseline for later runs")
    group.addoption("--quelta-baseline-missing", choices=("report", "fail"), default=None,
                    help="a block the baseline has no entry for: report it (default) or fail it")
    group.addoption("--quelta-artifacts", metavar="DIR",
                    help="leave each failing block's trace (a .qrec recording store) and a plot "
                    "(.svg) in DIR")
    group.addoption("--quelta-reconnect-wait", metavar="S",
                    help="seconds to wait before a test for an instrument that went (unplugged) "
                    "to come back (default 10; 0: fail the rest at once)")
    for name, help_text in (
            ("quelta_port", "instruments' ports, one a line ([NAME=]PATH)"),
            ("quelta_sim", "true: run the simulated instrument"),
            ("quelta_supply", "the board's supply voltage (V)"),
            ("quelta_tick", "seconds per device time unit"),
            ("quelta_report", "the JSON report's file"),
            ("quelta_baseline", "the baseline's file"),
            ("quelta_baseline_missing", "report or fail"),
            ("quelta_artifacts", "the artifacts' directory"),
            ("quelta_reconnect_wait", "seconds to wait for an unplugged instrument")):
        parser.addini(name, help_text, type="linelist" if name == "quelta_port" else None)


def _setting(config, name, default=None):
    """The command line's value, else the environment's, else the ini file's."""
    value = config.getoption(name)
    if value not in (None, []):
        return value
    env = _SETTINGS.get(name)
    if env and os.environ.get(env):
        text = os.environ[env]
        return text.split() if name == "quelta_port" else text
    value = config.getini(name)
    if value not in (None, "", []):
        return value
    return default


def _positive(option, text, zero=False):
    try:
        value = float(text)
    except (TypeError, ValueError):
        value = None
    if value is None or not (value >= 0 if zero else value > 0) or value == float("inf"):
        raise pytest.UsageError(
            f"{option}: expected a number {'of 0 or more' if zero else 'above 0'}, got {text!r}")
    return value


class _Session:
    """The settings of the session, read once."""

    def __init__(self, config):
        supply = _setting(config, "quelta_supply")
        self.supply = None if supply is None else _positive("--quelta-supply", supply)
        self.tick = _positive("--quelta-tick", _setting(config, "quelta_tick", 1e-5))
        sim = _setting(config, "quelta_sim", False)
        self.sim = sim if isinstance(sim, bool) else str(sim).lower() in ("1", "true", "yes")
        self.report = _setting(config, "quelta_report")
        self.baseline = _setting(config, "quelta_baseline")
        self.save_baseline = config.getoption("quelta_save_baseline")
        self.missing_fails = _setting(config, "quelta_baseline_missing", "report") == "fail"
        artifacts = _setting(config, "quelta_artifacts")
        self.artifacts = None if artifacts is None else Path(artifacts).resolve()
        self.reconnect_wait = _positive("--quelta-reconnect-wait",
                                        _setting(config, "quelta_reconnect_wait", 10), zero=True)
        self.gone = {}  # name -> the message for an instrument that did not come back
        self.open_error = None


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "quelta(mean_below=None, max_below=None, charge_below=None, ..., device=None, "
        "accept_loss=False): measure the whole test with the quelta instrument (or "
        "quelta_devices[device]) and check its figures (the limits of Measure.check: amperes, "
        "coulombs, joules, watts, seconds)",
    )
    config.stash[_results_key] = []
    state = config.stash[_state_key] = _Session(config)
    ports = _instruments(_setting(config, "quelta_port", []))
    if state.sim and any(name == "sim" for name, _ in ports):
        raise pytest.UsageError(
            '--quelta-sim: an instrument of --quelta-port is named "sim" already')
    config.stash[_ports_key] = ports
    config.stash[_baseline_key] = _read_baseline(state.baseline) if state.baseline else None
    root = Path(str(config.rootpath))
    if config.inipath is None and any(
            os.path.isabs(p) and root in Path(p).parents for _, p in ports):
        warnings.warn(pytest.PytestConfigWarning(
            f"quelta: pytest took its rootdir {root} from the port's path; write "
            "--quelta-port=PATH (with '='), or set quelta_port in an ini file"))
    if not _is_worker(config) and threading.current_thread() is threading.main_thread() \
            and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        # A cancelled CI job: end as Ctrl-C does, so that the instruments are
        # stopped, the simulator ended, and the JUnit XML and the report written.
        signal.signal(signal.SIGTERM, _terminated)


def pytest_unconfigure(config):
    if signal.getsignal(signal.SIGTERM) is _terminated:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


def _terminated(signum, frame):
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    raise KeyboardInterrupt("SIGTERM")


def _is_worker(config):
    return hasattr(config, "workerinput")


def _instruments(specs):
    """[(name, path)] of the --quelta-port options, in order."""
    out = []
    for spec in specs:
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


def _read_baseline(path):
    try:
        data = json.loads(Path(path).read_text())
        if data.get("version") != REPORT_VERSION:
            raise ValueError(f"version {data.get('version')!r}, not {REPORT_VERSION}")
        index = {}
        for test in data["tests"]:
            for block in test["blocks"]:
                index[(test["nodeid"], block["name"], None)] = block["figures"]
                for seg in block.get("segments", []):
                    index[(test["nodeid"], block["name"], seg["name"])] = seg["figures"]
        return index
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
        raise pytest.UsageError(
            f"--quelta-baseline {path}: not a quelta report ({e}); give the --quelta-report "
            "or --quelta-save-baseline file of an earlier run") from None


@pytest.fixture(scope="session")
def quelta_devices(pytestconfig):
    """The instruments of --quelta-port and --quelta-sim by name, each a
    quelta.Device opened and streaming for the whole session."""
    config = pytestconfig
    state = config.stash[_state_key]
    ports = list(config.stash[_ports_key])
    if not ports and not state.sim:
        pytest.skip(NO_INSTRUMENT)
    if state.open_error:
        pytest.fail(state.open_error, pytrace=False)
    with contextlib.ExitStack() as stack:
        devices = {}
        try:
            import quelta

            _use_baseline(config)
            if state.sim:
                ports.append(("sim", stack.enter_context(quelta.Simulator()).path))
            for name, path in ports:
                devices[name] = stack.enter_context(_open(config, path))
        except (ImportError, _quelta_error()) as e:  # the library, a port, the simulator
            state.open_error = f"quelta: {_sibling_message(config, e) or e}"
            if not _is_worker(config):
                stack.close()
                pytest.exit(state.open_error, returncode=pytest.ExitCode.USAGE_ERROR)
            pytest.fail(state.open_error, pytrace=False)
        config.stash[_devices_key] = devices
        yield devices
        config.stash[_devices_key] = {}


def _quelta_error():
    try:
        from quelta.errors import QueltaError
    except ImportError:
        return ImportError
    return QueltaError


def _open(config, path):
    import quelta

    state = config.stash[_state_key]
    dev = quelta.Device(path, supply=state.supply, tick=state.tick)
    try:
        dev.start()
    except BaseException:
        dev.close()
        raise
    return dev


def _sibling_message(config, error):
    """For a port that a sibling xdist worker holds, a message that says so."""
    if not _is_worker(config) or "in use by another program" not in str(error):
        return None
    device = os.path.realpath(error.path or "")
    parent = os.getppid()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid != parent:
                continue
            fds = os.listdir(f"/proc/{pid}/fd")
            if not any(os.path.realpath(f"/proc/{pid}/fd/{fd}") == device for fd in fds):
                continue
        except (OSError, ValueError, IndexError):
            continue
        return (f"{error.path} is in use by another pytest-xdist worker of this run (pid {pid}): "
                "one instrument serves one worker; run with -p no:xdist, or send the tests "
                "that use it to one worker (@pytest.mark.xdist_group(\"quelta\") and "
                "--dist loadgroup)")
    return None


def _use_baseline(config):
    import quelta.measure

    index = config.stash[_baseline_key] or {}
    state = config.stash[_state_key]

    def lookup(segment):
        block = segment._block or segment
        name = None if segment is block else segment.name
        return index.get((_current["nodeid"], block.report_name or block.name, name))

    # Without --quelta-baseline every entry is missing: a first run, the one
    # that saves the baseline, reports that and passes.
    quelta.measure.baselines = quelta.measure.Baselines(
        lookup, state.missing_fails and state.baseline is not None,
        f"the baseline {state.baseline}")


_current = {"nodeid": None}


@pytest.fixture(scope="session")
def quelta(quelta_devices):
    """The first instrument (of --quelta-port, else --quelta-sim), opened and
    streaming: ``with quelta.measure() as m:`` in a test measures its block."""
    return next(iter(quelta_devices.values()))


@pytest.fixture(autouse=True)
def _quelta_marker(request):
    """Brings back an instrument that went before the test (an unplug), and
    opens the instrument of a test's quelta marker."""
    marker = request.node.get_closest_marker("quelta")
    if marker is not None or {"quelta", "quelta_devices"} & set(request.fixturenames):
        _reconnect(request.config)  # a test without the instruments does not wait for them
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


def _reconnect(config):
    """Waits (--quelta-reconnect-wait) for each instrument whose line went to
    come back, and opens it again in place, so the tests keep their Device."""
    devices = config.stash.get(_devices_key, None)
    if not devices:
        return
    import quelta

    state = config.stash[_state_key]
    for name, dev in devices.items():
        if name in state.gone:
            pytest.fail(state.gone[name], pytrace=False)
        try:
            if not dev.closed and not dev.status.line_gone:
                continue
        except quelta.QueltaError:
            pass
        path = dev.path
        with contextlib.suppress(quelta.QueltaError):
            dev.close()
        deadline = time.monotonic() + state.reconnect_wait
        last = "it is not there"
        while True:
            if os.path.exists(path):
                try:
                    type(dev).__init__(dev, path, supply=state.supply, tick=state.tick)
                    dev.start()
                    break
                except quelta.QueltaError as e:
                    last = str(e)
                    with contextlib.suppress(quelta.QueltaError):
                        dev.close()
            if time.monotonic() >= deadline:
                state.gone[name] = (
                    f"quelta: the instrument {path} went and did not come back within "
                    f"{state.reconnect_wait:g} s (--quelta-reconnect-wait); {last}")
                pytest.fail(state.gone[name], pytrace=False)
            time.sleep(0.1)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    measure = sys.modules.get("quelta.measure")  # imported by the fixtures, or by the test
    if measure is None:
        yield
        return
    _current["nodeid"] = item.nodeid
    blocks = []
    marker = item.get_closest_marker("quelta")
    dev = item.stash.get(_device_key, None)
    state = item.config.stash[_state_key]
    whole = None
    failure = None
    recorders = {}

    def ended(block):
        if any(block is r for r in recorders.values()):
            return
        if block.name is None:
            block.report_name = f"block {sum(b.name is None for b in blocks) + 1}"
        blocks.append(block)

    with contextlib.ExitStack() as stack:
        stack.enter_context(measure.watching(ended))
        if state.artifacts is not None:
            for d in item.config.stash.get(_devices_key, {}).values():
                with contextlib.suppress(Exception):  # a device that went: no trace
                    recorders[id(d)] = d.measure("trace", keep=True, accept_loss=True)
                    recorders[id(d)].__enter__()
            # So that a block's trace begins ARTIFACT_MARGIN_S of device time
            # before it: a host's pause of that length is not enough, since
            # the samples come in batches, later under load.
            _await_traces(recorders, lambda r: bool(r.columns.times) and
                          r.columns.times[-1] - r.columns.times[0] >=
                          ARTIFACT_MARGIN_S / r.tick)
        if marker is not None and dev is not None:
            whole = dev.measure(WHOLE_TEST, accept_loss=marker.kwargs.get("accept_loss", False))
            whole.__enter__()
        outcome = yield
        if whole is not None:
            try:
                whole.__exit__(None, None, None)
                limits = {k: marker.kwargs[k] for k in CHECK_KEYS if k in marker.kwargs}
                if limits:
                    whole.check(**limits)
            except Exception as e:  # the check's, or the block's (lost samples, an unplug)
                failure = e
        entries = [_entry(b) for b in blocks]
        if any(e["verdict"] == "fail" for e in entries) and recorders:
            # The trace goes on ARTIFACT_MARGIN_S of device time after the blocks.
            ends = {}
            for block in blocks:
                if block.pairs:
                    key = id(block.device)
                    ends[key] = max(ends.get(key, -math.inf), block._tally.last)
            _await_traces(recorders, lambda r: bool(r.columns.times) and
                          r.columns.times[-1] >= ends.get(id(r.device), -math.inf) +
                          ARTIFACT_MARGIN_S / r.tick)
        for r in recorders.values():
            with contextlib.suppress(Exception):
                r.__exit__(None, None, None)
    if state.artifacts is not None:
        _artifacts(item, state, blocks, entries, recorders)
    _properties(item, entries)
    item.stash[_entries_key] = entries
    _current["nodeid"] = None
    if failure is not None and outcome.excinfo is None:
        raise failure


def _entry(block):
    """A block's entry of the report: names, figures, checks and verdicts."""
    def figures(seg):
        return {k: _number(v) for k, v in seg.figures().items()}

    def checks(seg):
        return [{k: _number(v) for k, v in c.items()} for c in seg.checks]

    def verdict(all_checks, failed=False):
        if failed or any(c["verdict"] == "fail" for c in all_checks):
            return "fail"
        return "pass" if all_checks else "none"

    segments = []
    if len(block.segments) > 1 or block.segments and block.segments[0].name != "start":
        for s in block.segments:
            segments.append({"name": s.name, "start_units": _number(s.start_units),
                             "figures": figures(s), "checks": checks(s),
                             "verdict": verdict(s.checks)})
    bursts = []
    for found in block.burst_lists:
        listed = []
        for b in found:
            entry = {"name": b.name, "start_units": _number(b.start_units),
                     "start_s": _number(b._since_start(b.start_units)),
                     "figures": figures(b), "checks": checks(b)}
            listed.append(entry)
        bursts.append({"above_A": _number(found.above_A), "min_gap_s": _number(found.min_gap_s),
                       "bursts": listed})
    every = list(block.checks) + [c for s in block.segments for c in s.checks] + [
        c for found in block.burst_lists for b in found for c in b.checks]
    failed = block.ended_by is not None and not block.accept_loss or (
        block.lost and not block.accept_loss)
    return {"name": block.report_name or block.name, "device": block.device.path,
            "start_units": _number(block.start_units), "figures": figures(block),
            "checks": checks(block), "segments": segments, "bursts": bursts,
            "verdict": verdict(every, bool(failed)),
            "_block": block}


def _number(value):
    """Figures with the digits the measurement carries, not a double's noise."""
    if isinstance(value, bool) or not isinstance(value, float):
        return value
    if value != value or value in (float("inf"), float("-inf")):
        return str(value)
    return float(f"{value:.9g}")


def _properties(item, entries):
    """The entries as JUnit properties: quelta.BLOCK[.SEGMENT].FIGURE, and per
    check its limit and verdict."""
    add = item.user_properties.append
    for e in entries:
        rows = [(f"quelta.{e['name']}", e)] + [
            (f"quelta.{e['name']}.{s['name']}", s) for s in e["segments"]]
        for found in e["bursts"]:
            rows += [(f"quelta.{e['name']}.{b['name']}", b) for b in found["bursts"]]
        for prefix, row in rows:
            for key, value in row["figures"].items():
                add((f"{prefix}.{key}", "" if value is None else value))
            for c in row["checks"]:
                what = c["check"] if c["check"] != "baseline" else f"baseline.{c.get('figure')}"
                for field in ("limit", "baseline", "tolerance"):
                    if field in c:
                        add((f"{prefix}.check.{what}.{field}", c[field]))
                add((f"{prefix}.check.{what}.verdict", c["verdict"]))
        add((f"quelta.{e['name']}.verdict", e["verdict"]))
        for kind, path in e.get("artifacts", {}).items():
            add((f"quelta.{e['name']}.artifact.{kind}", path))


def _await_traces(recorders, reached):
    """Until every trace has reached what is asked of it, or a second more than
    the margin has gone by (a device that went sends nothing more)."""
    deadline = time.monotonic() + ARTIFACT_MARGIN_S + 1.0
    while not all(reached(r) for r in recorders.values()) and time.monotonic() < deadline:
        time.sleep(0.002)


def _artifacts(item, state, blocks, entries, recorders):
    """The trace and plot of each failing block, named by test id and block."""
    from quelta import _artifacts as art

    for block, e in zip(blocks, entries):
        if e["verdict"] != "fail":
            continue
        recorder = recorders.get(id(block.device))
        if recorder is None or recorder.columns is None or not block.pairs:
            continue
        name = re.sub(r"[^A-Za-z0-9_.-]+", "_", f"{item.nodeid}-{e['name']}").strip("_")
        state.artifacts.mkdir(parents=True, exist_ok=True)
        try:
            e["artifacts"] = art.write(state.artifacts / name, block, recorder, e,
                                       ARTIFACT_MARGIN_S, item.nodeid)
        except Exception as error:  # an artifact is no reason to lose the report
            warnings.warn(f"quelta: no artifacts for {item.nodeid} {e['name']}: {error}")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if call.when == "call":
        entries = item.stash.get(_entries_key, [])
        report.quelta_blocks = [{k: v for k, v in e.items() if k != "_block"} for e in entries]


def pytest_runtest_logreport(report):
    """Collects the entries of each test, in the process that writes the
    table and the report (the controller, under xdist)."""
    blocks = getattr(report, "quelta_blocks", None)
    if report.when == "call" and blocks:
        _session_config["config"].stash[_results_key].append(
            {"nodeid": report.nodeid, "outcome": report.outcome, "blocks": blocks})


_session_config = {"config": None}


@pytest.hookimpl(tryfirst=True)
def pytest_sessionstart(session):
    _session_config["config"] = session.config


def pytest_sessionfinish(session):
    config = session.config
    if _is_worker(config):
        return
    state = config.stash.get(_state_key, None)
    if state is None:
        return
    for path in filter(None, (state.report, state.save_baseline)):
        _write_report(config, Path(path))


def _write_report(config, path):
    state = config.stash[_state_key]
    report = {
        "version": REPORT_VERSION,
        "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "supply_V": state.supply,
        "tick_s": state.tick,
        "tests": sorted(config.stash[_results_key], key=lambda t: t["nodeid"]),
    }
    path.parent.mkdir(parents=True, exist_ok=True)
    scratch = path.with_name(path.name + ".tmp")
    scratch.write_text(json.dumps(report, indent=1, ensure_ascii=False) + "\n")
    os.replace(scratch, path)


def pytest_terminal_summary(terminalreporter, config):
    results = config.stash.get(_results_key, [])
    if not results:
        return
    from quelta.measure import text

    def shown(value, unit):
        return "-" if value is None or isinstance(value, str) else text(value, unit)

    rows = [("test", "block or segment", "duration", "mean", "max", "charge", "checks")]
    for test in results:
        for b in test["blocks"]:
            parts = [(b["name"], b)] + [(f"{b['name']} / {s['name']}", s) for s in b["segments"]]
            for label, row in parts:
                f = row["figures"]
                verdict = row.get("verdict", "none")
                rows.append((test["nodeid"], label, text(f["duration_s"], "s"),
                             shown(f["mean_A"], "A"), shown(f["max_A"], "A"),
                             shown(f["charge_C"], "C"), "" if verdict == "none" else verdict))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    tr = terminalreporter
    tr.write_sep("=", "quelta power figures")
    for r in rows:
        left = [r[0].ljust(widths[0]), r[1].ljust(widths[1])]
        right = [r[i].rjust(widths[i]) for i in range(2, len(r))]
        tr.write_line("  ".join(left + right).rstrip())
    missing = [(t["nodeid"], b["name"]) for t in results for b in t["blocks"]
               if any(c.get("verdict") == "missing" for c in b["checks"])]
    for nodeid, name in missing:
        tr.write_line(f"quelta: no baseline for {nodeid} {name}: not compared")
