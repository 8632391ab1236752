#!/usr/bin/env python3
"""The page over a stored recording in headless Chromium: the time from a zoom
(the ×2 button's call) to the redrawn charts with their cursor figures, from
the whole store down to single samples, and of the whole-recording button.

usage: stored_page_time.py QUELTA_RECORD FILE.qrec
"""
import os
import shutil
import statistics
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "record", "serve"))
from live_page_test import Browser, clean_up, start_recorder, wait_for  # noqa: E402


def main():
    record_exe, store = sys.argv[1:3]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    work = tempfile.mkdtemp(prefix="quelta-page-time-")
    procs, browser = [], None
    try:
        _, _, url = start_recorder(record_exe, ["--from", store], procs)
        browser = Browser(chromium, os.path.join(work, "profile"))
        browser.call("Page.navigate", url=url)
        # Right after a navigation the new document may have no body yet.
        wait_for("the first drawing",
                 lambda: browser.js("(document.body && document.body.dataset.drawn) || ''"))
        timed = ("(async () => { const t = performance.now(); await %s; "
                 "return performance.now() - t; })()")
        browser.js("quelta.state.a = quelta.state.whole[0];"
                   " quelta.state.b = quelta.state.whole[1]")
        zooms = []
        while browser.js("quelta.state.devices[0].pairs === null") and len(zooms) < 60:
            zooms.append(browser.js(timed % "quelta.zoom(2)"))
        whole = [browser.js(timed % "quelta.setView(...quelta.state.whole)") for _ in range(5)]
        print(f"{len(zooms)} zooms ×2 from the whole store to single samples: median "
              f"{statistics.median(zooms):.0f} ms, worst {max(zooms):.0f} ms; the whole "
              f"recording again: median {statistics.median(whole):.0f} ms, "
              f"worst {max(whole):.0f} ms")
        return 0
    finally:
        clean_up(browser, procs, work)


if __name__ == "__main__":
    sys.exit(main())
