#!/usr/bin/env python3
"""Makes docs/stored-view.png, the README's picture of the page over a stored
recording: a store of HOURS of device time at the line rate (bench/store_day,
12 mA bursts of 45 ms every 0.9 s over 3.2 µA), served with quelta-record
--from FILE --serve and drawn in headless Chromium zoomed in to three seconds
around a burst in the middle of the hours on the log axis, both cursors set
about that burst and their figures shown, the overview marking where the chart
is.

usage: docs/stored-view.py [BUILD_DIR [HOURS [OUT.png]]]
  defaults out/release, 3 and docs/stored-view.png
Needs the build (with the benchmarks, for store_day) and Chromium (exits 77
without it); writes the picture and prints the cursors' figures.
"""
import base64
import os
import shutil
import subprocess
import sys
import tempfile

docs = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(docs)
sys.path.insert(0, os.path.join(root, "tests", "record", "serve"))
from live_page_test import Browser, clean_up, start_recorder, wait_for  # noqa: E402

# store_day's profile: a burst of 500 samples every 10,000, a sample every 9 µs.
BURST_EVERY_S = 10000 * 9e-5


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "out/release"))
    hours = float(sys.argv[2]) if len(sys.argv) > 2 else 3
    out = sys.argv[3] if len(sys.argv) > 3 else os.path.join(docs, "stored-view.png")
    store_day = os.path.join(build, "bench", "store_day")
    record = os.path.join(build, "apps", "quelta-record")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print("stored-view.py: Chromium is not installed (scripts/setup.sh)", file=sys.stderr)
        return 77
    for what, path in (("bench/store_day", store_day), ("quelta-record", record)):
        if not os.access(path, os.X_OK):
            print(f"stored-view.py: no {what} in {build}: build it with the benchmarks",
                  file=sys.stderr)
            return 2
    work = tempfile.mkdtemp(prefix="quelta-stored-view-")
    procs, browser = [], None
    try:
        store = os.path.join(work, "long.qrec")
        subprocess.run([store_day, store, str(hours)], check=True, stdout=subprocess.DEVNULL)
        _, _, url = start_recorder(record, ["--from", store], procs)
        browser = Browser(chromium, os.path.join(work, "profile"))
        browser.call("Page.navigate", url=url)
        wait_for("the page's first drawing", lambda: browser.js("document.body?.dataset.drawn"))
        # A burst in the middle of the hours, with a second before it and two after.
        burst = round(hours * 3600 / 2 / BURST_EVERY_S) * BURST_EVERY_S
        # On the log axis, so that the 3.2 µA between the bursts shows as well.
        browser.js("document.getElementById('log').checked = true")
        browser.js(f"(async () => {{ await quelta.setView({burst - 1}, {burst + 2});"
                   f" quelta.state.a = {burst - 0.05}; quelta.state.b = {burst + 0.1};"
                   " await quelta.figures(); })()")
        figures = browser.js("quelta.state.devices[0].figures")
        height = browser.js("Math.ceil(document.getElementById('devices')"
                            ".getBoundingClientRect().bottom) + 14")
        shot = browser.call("Page.captureScreenshot", format="png", clip={
            "x": 0, "y": 0, "width": 1400, "height": height, "scale": 1})
        with open(out, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        print(f"{out}: {hours:g} h, 3 s around the burst at {burst:.1f} s; the cursors' "
              f"figures {figures}")
        return 0
    finally:
        clean_up(browser, procs, work)


if __name__ == "__main__":
    sys.exit(main())
