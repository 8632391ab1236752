#!/usr/bin/env python3
"""The page over the run's store while it records (quelta-record --store FILE
--serve) in headless Chromium.

A simulator is recorded into a store with --serve; the live chart links to
/view and /view back to it. /view, opened on the whole recording, follows it as
it grows without a reload; a view taken elsewhere stays where it is while the
overview and the spans grow; a narrow view at the end slides with the end.

usage: growing_page_test.py QUELTA_RECORD QUELTA_SIM ARTEFACT_DIR
Exits 77 (skipped) when Chromium is not installed.
"""
import os
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_page_test import (Browser, Failure, check, clean_up, start_recorder,  # noqa: E402
                            start_sim, wait_for)
from stored_page_test import drawn, redraw  # noqa: E402


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    record_exe, sim_exe, artefacts = sys.argv[1:]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print("SKIP: Chromium is not installed (Debian package chromium; scripts/setup.sh)")
        return 77
    work = tempfile.mkdtemp(prefix="quelta-growing-page-")
    procs, browser = [], None
    try:
        sim, path = start_sim(sim_exe)
        procs.append(sim)
        rec, _, url = start_recorder(
            record_exe, ["--port", path, "--store", os.path.join(work, "run.qrec")], procs)
        browser = Browser(chromium, os.path.join(work, "profile"))
        browser.call("Page.enable")
        browser.call("Page.navigate", url=url)
        wait_for("the live chart's link to the recording so far", lambda: browser.js(
            "(() => { const a = document.getElementById('view');"
            " return !!a && !a.hidden && a.href; })()"))
        check(browser.js("document.getElementById('view').href") == url + "view",
              "the link goes to /view")

        browser.call("Page.navigate", url=url + "view")
        wait_for("the recording's first drawing", lambda: drawn(browser))
        check(browser.js("!document.getElementById('live').hidden"),
              "/view links back to the live chart")

        def state():
            return browser.js("(() => { const s = quelta.state; return {view: s.view, "
                              "whole: s.whole, polls: s.polls, "
                              "seconds: s.devices[0].info.duration_s}; })()")

        def polled_after(before, more=1):
            return wait_for(f"{more} more reading of /stored", lambda: (
                lambda s: s if s["polls"] >= before["polls"] + more else None)(state()))

        def same(a, b):
            return all(abs(x - y) <= 1e-9 * max(1, abs(y)) for x, y in zip(a, b))

        # Opened on the whole recording, the view grows with it.
        first = state()
        check(same(first["view"], first["whole"]), f"the whole recording at first: {first}")
        grown = wait_for("the view to grow with the recording", lambda: (
            lambda s: s if s["seconds"] > first["seconds"] + 1 and same(s["view"], s["whole"])
            else None)(state()))
        check(same(grown["view"][:1], first["view"][:1]), f"from the first sample on: {grown}")

        # Taken elsewhere (the first half second), it stays while the rest grows.
        w0 = grown["whole"][0]
        elsewhere = redraw(browser, f"quelta.setView({w0}, {w0} + "
                                    f"({grown['whole'][1]} - {w0}) / {2 * grown['seconds']})")
        before = state()
        after = polled_after(before, 2)
        check(after["view"] == elsewhere, f"the view stays: {elsewhere} against {after}")
        check(after["whole"][1] > before["whole"][1] and after["seconds"] > before["seconds"],
              f"while the recording grows: {before} against {after}")
        ratio = browser.js("(() => { const w = document.getElementById('where')"
                           ".getBoundingClientRect(); return w.width /"
                           " quelta.state.overview.chartArea.width; })()")
        check(ratio < 0.5, f"the overview shows the view as the narrower part: {ratio}")

        # A narrow view at the end slides with it, its span kept.
        view = redraw(browser, "(() => { const [w0, w1] = quelta.state.whole;"
                               " return quelta.setView(w1 - (w1 - w0) / 4, w1); })()")
        span = view[1] - view[0]
        slid = wait_for("the view to slide with the end", lambda: (
            lambda s: s if s["whole"][1] > view[1] and same(s["view"][1:], s["whole"][1:])
            else None)(state()))
        check(abs((slid["view"][1] - slid["view"][0]) - span) < 1e-6 * span,
              f"the span is kept: {view} against {slid}")

        rec.send_signal(signal.SIGINT)
        check(rec.wait(60) == 0, "the recording ends at Ctrl-C with status 0")
        print(f"the page followed the recording to {slid['seconds']:.1f} s")
        return 0
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        clean_up(browser, procs, work)


if __name__ == "__main__":
    sys.exit(main())
