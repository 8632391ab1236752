"""What a failing block leaves to look at (pytest --quelta-artifacts): its
trace as a recording store (_qrec) and an SVG plot of it with the marks and
the limits drawn."""

import bisect
import html
import os
import time
from pathlib import Path
from typing import Dict, List, Sequence, Tuple

from . import _format as fmt
from . import _qrec
from . import _version
from ._library import ROOT

WIDTH, HEIGHT = 960, 420
LEFT, RIGHT, TOP, BOTTOM = 80, 20, 50, 50
MAX_POINTS = 2000  # the trace is drawn as min and max of this many columns at most


def write(base: Path, block, recorder, entry: Dict, margin: float,
          test: str = "") -> Dict[str, str]:
    """The store and the plot of block (of the recorder's kept pairs: the
    block's span and margin seconds to either side); their paths."""
    times, currents = recorder.columns
    tick = block.tick
    first, last = block._tally.first, block._tally.last
    pad = margin / tick
    a = bisect.bisect_left(times, first - pad)
    b = bisect.bisect_right(times, last + pad)
    t, c = times[a:b], currents[a:b]
    store = base.parent / f"{base.name}.qrec"
    plot = base.parent / f"{base.name}.svg"
    _store(store, block, t, c)
    plot.write_text(svg(t, c, block, entry, test), encoding="utf-8")
    return {"store": str(store), "plot": str(plot)}


def _store(path: Path, block, times, currents) -> None:
    dev = block.device
    clock = getattr(getattr(dev._stream, "blocks_reader", None), "clock", None)
    rows: List[Tuple[float, int, int]] = []
    if clock is not None and clock.offsets and len(times):
        offset = min(clock.offsets)
        to_utc = time.time_ns() - time.monotonic_ns()
        for t in (times[0], times[-1]):
            mono = int(offset + t * clock.tick_ns)
            rows.append((t, mono + to_utc, mono))
    import quelta

    settings = {"type": None, "mode": None, "voltage": None, "power": None,
                "noise_restrain": quelta.settings.noise_restrain,
                "discharge": quelta.settings.discharge, "supply": block.supply}
    try:
        firmware = dev.firmware if not dev.closed else ""
    except quelta.QueltaError:
        firmware = ""
    try:
        version = _version.version(ROOT)
    except (OSError, ValueError, ImportError):
        version = "unknown"
    _qrec.write(os.fspath(path), times, currents, port=dev.path, tty=os.path.realpath(dev.path),
                label=dev.path, firmware=firmware, tick=block.tick, settings=settings,
                samples=block.samples, lost=block.lost, discarded=0,
                writer=f"pytest_quelta {version}", clock=rows,
                started_ns=rows[0][1] if rows else None, ended_ns=rows[-1][1] if rows else None)


def _columns(times: Sequence[float], currents: Sequence[float], n: int):
    """(time, low, high) of up to n columns of the trace: every peak stays."""
    if len(times) <= n:
        return [(t, v, v) for t, v in zip(times, currents)]
    out = []
    step = len(times) / n
    for i in range(n):
        a, b = int(i * step), max(int((i + 1) * step), int(i * step) + 1)
        part = currents[a:b]
        out.append((times[a], min(part), max(part)))
    return out


def svg(times: Sequence[float], currents: Sequence[float], block, entry: Dict,
        test: str = "") -> str:
    """The trace in µA over ms from the block's start, the block's span
    shaded, each mark a line, each current limit checked a dashed line."""
    tick = block.tick
    origin = block._tally.first
    limits = []
    rows = [(None, entry["checks"])] + [(s["name"], s["checks"]) for s in entry["segments"]]
    for where, checks in rows:
        for chk in checks:
            if str(chk.get("figure", "")).endswith("_A") and "limit" in chk:
                limits.append((chk["limit"] * 1e6, chk["check"], where, chk["verdict"]))
    low = min(min(currents), *(v for v, *_ in limits)) if limits else min(currents)
    high = max(max(currents), *(v for v, *_ in limits)) if limits else max(currents)
    if high == low:
        high = low + 1
    span = (high - low) * 0.05
    low, high = low - span, high + span
    t0, t1 = times[0], times[-1] if times[-1] > times[0] else times[0] + 1

    def x(t):
        return LEFT + (t - t0) / (t1 - t0) * (WIDTH - LEFT - RIGHT)

    def y(v):
        return TOP + (high - v) / (high - low) * (HEIGHT - TOP - BOTTOM)

    def ms(t):
        return (t - origin) * tick * 1e3

    title = f"{test + ' ' if test else ''}{entry['name']}: {entry['verdict']}"
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
           f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif" font-size="12">',
           f'<title>{html.escape(title)}</title>',
           f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
           f'<rect x="{x(block._tally.first):.1f}" y="{TOP}" '
           f'width="{max(1.0, x(block._tally.last) - x(block._tally.first)):.1f}" '
           f'height="{HEIGHT - TOP - BOTTOM}" fill="#eef3fb"/>',
           f'<text x="{LEFT}" y="20" font-size="14">{html.escape(title)}</text>']
    for i in range(5):  # axes' labels
        v = low + (high - low) * i / 4
        out.append(f'<text x="{LEFT - 6}" y="{y(v) + 4:.1f}" text-anchor="end">'
                   f'{html.escape(fmt.current(v, 3))}</text>')
        t = t0 + (t1 - t0) * i / 4
        anchor = ("start", "middle", "middle", "middle", "end")[i]
        out.append(f'<text x="{x(t):.1f}" y="{HEIGHT - BOTTOM + 18}" text-anchor="{anchor}">'
                   f'{ms(t):.1f} ms</text>')
    out.append(f'<rect x="{LEFT}" y="{TOP}" width="{WIDTH - LEFT - RIGHT}" '
               f'height="{HEIGHT - TOP - BOTTOM}" fill="none" stroke="#888"/>')
    points = []
    for t, lo, hi in _columns(times, currents, MAX_POINTS):
        points.append(f"{x(t):.1f},{y(hi):.1f}")
        if lo != hi:
            points.append(f"{x(t):.1f},{y(lo):.1f}")
    out.append(f'<polyline class="trace" fill="none" stroke="#1f5fbf" stroke-width="1" '
               f'points="{" ".join(points)}"/>')
    for seg in block.segments[1:]:
        if seg.start_units is None:
            continue
        xs = x(seg.start_units)
        out.append(f'<line class="mark" x1="{xs:.1f}" x2="{xs:.1f}" y1="{TOP}" '
                   f'y2="{HEIGHT - BOTTOM}" stroke="#555"/>')
        out.append(f'<text x="{xs + 3:.1f}" y="{TOP + 12}">{html.escape(seg.name)}</text>')
    for v, check, where, verdict in limits:
        colour = "#c0392b" if verdict == "fail" else "#27ae60"
        label = check if where is None else f"{where}: {check}"
        out.append(f'<line class="limit" x1="{LEFT}" x2="{WIDTH - RIGHT}" y1="{y(v):.1f}" '
                   f'y2="{y(v):.1f}" stroke="{colour}" stroke-dasharray="6 4"/>')
        out.append(f'<text x="{WIDTH - RIGHT - 4}" y="{y(v) - 4:.1f}" text-anchor="end" '
                   f'fill="{colour}">{html.escape(label)} {html.escape(fmt.current(v, 3))}'
                   '</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"
