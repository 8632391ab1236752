#!/usr/bin/env python3
"""The page over a stored recording (quelta-record --from FILE.qrec --serve) in
headless Chromium.

Two simulators are recorded into a store, the first with a --reconnect gap;
the recorder then serves the store and the test checks that the page draws
both instruments with the gap marked, that the overview shows where the chart
is, that zooming goes from the whole span down to single samples (the pairs of
the store, one step each) and back, that the cursors' figures are /figures'
and those --from with --start, --end and --json reports, that the link
restores the view and that the closed store is not read again. Saves a
screenshot of a zoomed-in view as ARTEFACT_DIR/stored-view.png.

usage: stored_page_test.py QUELTA_RECORD QUELTA_SIM ARTEFACT_DIR
Exits 77 (skipped) when Chromium is not installed.
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_page_test import (Browser, Failure, LineReader, check, clean_up,  # noqa: E402
                            start_recorder, start_sim, wait_for)


def get_json(url):
    with urllib.request.urlopen(url, timeout=30) as r:
        return json.loads(r.read())


def record_store(record_exe, sim_exe, work, procs):
    """A store of two instruments, the first with a gap of --reconnect."""
    store = os.path.join(work, "run.qrec")
    link = os.path.join(work, "instrument")
    first, first_path = start_sim(sim_exe)
    second, second_path = start_sim(sim_exe)
    procs += [first, second]
    os.symlink(first_path, link)
    rec = subprocess.Popen([record_exe, "--port", link, "--port", second_path, "--reconnect",
                            "--store", store, "-q"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    procs.append(rec)
    err = LineReader(rec.stderr)
    time.sleep(1.5)
    os.remove(link)
    first.send_signal(signal.SIGTERM)
    first.wait()
    wait_for("the recorder to wait for the first instrument",
             lambda: err.search(r"waiting for it to come back"))
    third, third_path = start_sim(sim_exe)
    procs.append(third)
    os.symlink(third_path, link)
    time.sleep(1.5)
    rec.send_signal(signal.SIGINT)
    check(rec.wait(60) == 0, f"the recording failed: {err.text}")
    return store


def drawn(browser):
    # Polled from the navigation on: the new document may have no body yet.
    error = browser.js("document.body?.dataset.error || ''")
    check(not error, f"the page failed: {error}")
    return browser.js("document.body?.dataset.drawn || ''")


def redraw(browser, expression):
    """Runs expression (a promise of a redraw) and waits for the charts."""
    browser.js(f"(async () => {{ await {expression}; }})()")
    return browser.js("quelta.state.view")


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    record_exe, sim_exe, artefacts = sys.argv[1:]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print("SKIP: Chromium is not installed (Debian package chromium; scripts/setup.sh)")
        return 77
    os.makedirs(artefacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="quelta-stored-page-")
    procs, browser = [], None
    try:
        store = record_store(record_exe, sim_exe, work, procs)
        server, _, url = start_recorder(record_exe, ["--from", store], procs)
        rec = get_json(url + "stored")
        check(len(rec["instruments"]) == 2, f"two instruments stored: {rec}")
        check(len(rec["instruments"][0]["gaps"]) == 1, f"one gap in the first: {rec}")

        browser = Browser(chromium, os.path.join(work, "profile"))
        browser.call("Page.enable")
        browser.call("Page.navigate", url=url)
        wait_for("the page's first drawing", lambda: drawn(browser))
        check(browser.js("quelta.state.devices.length") == 2, "a chart per instrument")
        check(browser.js("quelta.state.utc"), "a UTC axis: the clock was fitted")
        gaps = browser.js("[...document.querySelectorAll('.gaps')].map(e => e.textContent)")
        check(gaps[0].startswith("gap of ") and gaps[1] == "", f"the gap is marked: {gaps}")
        columns = browser.js("quelta.state.devices[0].columns.map(c => c[2])")
        check(any(c is None for c in columns) and sum(c is not None for c in columns) > 100,
              "the whole span's columns, broken at the gap")

        def where():
            return browser.js(
                "(() => { const w = document.getElementById('where').getBoundingClientRect(),"
                " c = document.getElementById('overview').getBoundingClientRect(),"
                " a = quelta.state.overview.chartArea;"
                " return [w.left - c.left - a.left, w.width, a.right - a.left]; })()")

        left, width, full = where()
        check(abs(width - full) < 3 and abs(left) < 10, f"the overview shows it all: {where()}")
        redraw(browser, "quelta.zoom(2)")
        redraw(browser, "quelta.zoom(2)")
        left, width, full = where()
        check(abs(width - full / 4) < 3 and abs(left - 3 * full / 8) < 10,
              f"the overview shows the middle quarter: {where()}")

        # Down to single samples: the pairs of the store, each a step of its own.
        for _ in range(40):
            if browser.js("quelta.state.devices[1].pairs !== null"):
                break
            redraw(browser, "quelta.zoom(2)")
        check(browser.js("quelta.state.devices[1].pairs !== null"), "zoomed to single samples")
        shown = browser.js("quelta.state.devices[1].chart.data.datasets[2].data.map(p => p.y)")
        pairs = browser.js("quelta.state.devices[1].pairs.map(p => p[1])")
        check(len(pairs) > 2 and shown[::2] == pairs,
              f"each pair its own step: {shown[:6]} against {pairs[:3]}")
        redraw(browser, "quelta.setView(...quelta.state.whole)")
        check(browser.js("quelta.state.devices[1].pairs === null"), "and back to the whole span")

        # A zoomed-in view with the cursors: their figures are /figures' and --json's.
        view = redraw(browser, "quelta.setView(quelta.state.whole[0] + 600, "
                               "quelta.state.whole[0] + 900)")
        browser.js("(async () => { quelta.state.a = quelta.state.view[0] + 50;"
                   " quelta.state.b = quelta.state.view[0] + 250; await quelta.figures(); })()")
        got = browser.js("quelta.state.devices[1].figures")
        check(got and got["pairs"] > 1000, f"cursor figures: {got}")
        asked = get_json(f"{url}figures?instrument=2&start={got['start_s']!r}"
                         f"&end={got['end_s']!r}")
        check(asked == got, f"the cursors' figures are /figures': {got} against {asked}")
        out = os.path.join(work, "window.json")
        r = subprocess.run([record_exe, "--from", store, "--instrument", "2", "--start",
                            f"{got['start_s']!r}s", "--end", f"{got['end_s']!r}s", "--json", out,
                            "-q"], capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, f"--from --json: {r.stderr}")
        want = json.load(open(out))["devices"][0]
        for k in ("pairs", "samples"):
            check(want[k] == got[k], f"{k}: --json {want[k]}, the cursors {got[k]}")
        readout = browser.js("document.body.innerText")
        check(f"samples {got['samples']}" in readout, "the readout gives the samples")
        for k in ("min_uA", "max_uA", "mean_uA", "charge_uC"):
            check(abs(want[k] - got[k]) <= 1e-8 * max(1, abs(want[k])),
                  f"{k}: --json {want[k]}, the cursors {got[k]}")
        shot = browser.call("Page.captureScreenshot", format="png")
        with open(os.path.join(artefacts, "stored-view.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))

        # The link restores the view: span, instruments and axis.
        browser.js("document.getElementById('log').checked = true")
        view = redraw(browser, "quelta.setView(...quelta.state.view)")
        link = browser.js("location.href")
        check("axis=log" in link and "instruments=1,2" in link, f"the link: {link}")
        browser.call("Page.navigate", url="about:blank")
        wait_for("the blank page", lambda: browser.js("location.href") == "about:blank")
        browser.call("Page.navigate", url=link)
        wait_for("the linked view's drawing", lambda: drawn(browser))
        again = browser.js("quelta.state.view")
        check(all(abs(a - b) < 1e-6 * max(1, abs(b)) for a, b in zip(again, view)),
              f"the same span: {again} against {view}")
        check(browser.js("document.getElementById('log').checked"), "the same axis")
        only = link.replace("instruments=1,2", "instruments=2")
        browser.call("Page.navigate", url="about:blank")
        wait_for("the blank page", lambda: browser.js("location.href") == "about:blank")
        browser.call("Page.navigate", url=only)
        wait_for("the linked view's drawing", lambda: drawn(browser))
        check(browser.js("quelta.state.devices.map(d => d.info.id)") == [2],
              "the link's instruments alone")

        # A closed store is read once: the page does not poll it, nor link to a live chart.
        time.sleep(2.5)
        check(browser.js("quelta.state.polls") == 0 and
              browser.js("document.getElementById('growing').textContent") == "",
              "a closed store is not read again")
        check(browser.js("document.getElementById('live').hidden"), "no live chart to link to")

        server.send_signal(signal.SIGINT)
        check(server.wait(30) == 0, "the server ends at Ctrl-C with status 0")
        print(f"stored page: zoomed to single samples and back, cursor figures {got}; "
              f"screenshot {os.path.join(artefacts, 'stored-view.png')}")
        return 0
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        clean_up(browser, procs, work)


if __name__ == "__main__":
    sys.exit(main())
