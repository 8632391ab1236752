#!/usr/bin/env python3
"""The live chart of quelta-record --serve in headless Chromium.

Two simulators (quelta-sim) feed a recorder that serves the page and writes
each device's CSV; Chromium, driven over its DevTools protocol, loads the page
and the test checks that a page opened before its first event says what it
waits for, that the charts draw, that the time axis ends with the data, that
the figures move with the
simulator's bursts, that pause holds them, that each column is drawn as its own
step (band and mean flat across it, broken where device time has no pairs),
that the axes label their ticks in the unit their values ask for, that a log
axis puts values at or below 0 on the decade below the least positive one
with a note (as the SVG chart does), that the
cursors' mean matches the same stretch of the CSV, that the window and axis
kind travel in the page's link, that a simulator that hangs up shows as
unplugged, that the page shows how each device's run ended once the recording
is over, that /devices links back to the chart, that a wrong --tick is warned
of, that a 700 px window neither scrolls sideways nor cuts a figure, and that a
recorder that vanishes shows as not answering. Saves a screenshot as
ARTEFACT_DIR/live-view.png.

usage: live_page_test.py QUELTA_RECORD QUELTA_SIM ARTEFACT_DIR
Exits 77 (skipped) when Chromium is not installed.
"""
import base64
import csv
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

DEADLINE = 60  # seconds for anything the test waits for
TICK = 1e-5  # the recorder's default device time unit


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_for(what, poll, deadline=DEADLINE, every=0.1):
    """Calls poll until it returns something true; that value."""
    end = time.monotonic() + deadline
    last = None
    while time.monotonic() < end:
        last = poll()
        if last:
            return last
        time.sleep(every)
    raise Failure(f"timed out after {deadline} s waiting for {what} (last: {last!r})")


class LineReader:
    """Collects a process's stream on a thread, for lines to be awaited."""

    def __init__(self, stream):
        self.text = ""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in iter(stream.readline, ""):
            with self.lock:
                self.text += line

    def search(self, pattern):
        with self.lock:
            return re.search(pattern, self.text)


class WebSocket:
    """A WebSocket client, as much as the DevTools protocol needs: text frames
    out (masked), text frames in, pings answered."""

    def __init__(self, url):
        u = urllib.parse.urlparse(url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=DEADLINE)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (
            f"GET {u.path} HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )
        self.sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            check(chunk, "the DevTools socket closed during the handshake")
            head += chunk
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        check(head.startswith(b"HTTP/1.1 101"), f"no WebSocket upgrade: {head[:200]!r}")

    def _exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 16)
            check(chunk, "the DevTools socket closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _send(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 1 << 16:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def send(self, text):
        self._send(0x1, text.encode())

    def receive(self):
        message = b""
        while True:
            b0, b1 = self._exact(2)
            n = b1 & 0x7F
            if n == 126:
                (n,) = struct.unpack("!H", self._exact(2))
            elif n == 127:
                (n,) = struct.unpack("!Q", self._exact(8))
            mask = self._exact(4) if b1 & 0x80 else None
            payload = self._exact(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = b0 & 0x0F
            if opcode == 0x9:  # ping
                self._send(0xA, payload)
                continue
            if opcode == 0x8:
                raise Failure("the DevTools socket was closed by the browser")
            message += payload
            if b0 & 0x80:
                return message.decode()


class Browser:
    """Headless Chromium and one page of it, over the DevTools protocol."""

    def __init__(self, exe, profile):
        self.proc = subprocess.Popen(
            [exe, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
             f"--user-data-dir={profile}", "--window-size=1400,900", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True)
        self.err = LineReader(self.proc.stderr)
        m = wait_for("Chromium's DevTools address",
                     lambda: self.err.search(r"DevTools listening on ws://127\.0\.0\.1:(\d+)/"))
        port = int(m.group(1))

        def page_target():
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            c.request("GET", "/json/list")
            targets = json.loads(c.getresponse().read())
            pages = [t for t in targets if t.get("type") == "page"]
            return pages[0]["webSocketDebuggerUrl"] if pages else None

        self.ws = WebSocket(wait_for("a page target", page_target))
        self.next_id = 0
        self.events = []  # the protocol's events that came while a call waited

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self.ws.receive())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise Failure(f"{method}: {reply['error']}")
                return reply["result"]
            if "method" in reply:
                self.events.append(reply)

    def event(self, method):
        """The parameters of the next event of that name, waiting for it."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            for i, e in enumerate(self.events):
                if e["method"] == method:
                    del self.events[i]
                    return e["params"]
            e = json.loads(self.ws.receive())
            if "method" in e:
                self.events.append(e)
        raise Failure(f"no {method} within {DEADLINE} s")

    def js(self, expression):
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                      awaitPromise=True)
        if "exceptionDetails" in r:
            raise Failure(f"{expression[:80]}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def start_sim(sim_exe):
    p = subprocess.Popen([sim_exe], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    path = p.stdout.readline().strip()
    check(path.startswith("/dev/"), f"quelta-sim printed no path: {path!r}")
    return p, path


def start_recorder(record_exe, args, procs):
    """quelta-record serving on a port of its own with args, added to procs at
    once; its standard error's reader and the URL it serves."""
    p = subprocess.Popen([record_exe, "--serve", "127.0.0.1:0", "-q"] + args,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    procs.append(p)
    err = LineReader(p.stderr)
    m = wait_for(f"the serving line of quelta-record {' '.join(args)}", lambda: err.search(
        r"quelta-record: serving (http://127\.0\.0\.1:\d+/)\n"))
    return p, err, m.group(1)


# Installed in the page: for device i, where its drawn lines (min, max, mean)
# are not the column's own value flat across the column, as pixel positions
# of the line's segments read back from Chart.js.
STEP_ERRORS = """window.stepErrors = (i) => {
  const d = quelta.state.devices[i], ch = d.chart, x = ch.scales.x, y = ch.scales.y;
  const bad = [];
  [2, 3, 4].forEach((k, ds) => {
    const pts = ch.getDatasetMeta(ds).data, segs = [];
    for (let j = 1; j < pts.length; ++j)
      if (!pts[j - 1].skip && !pts[j].skip && pts[j].x > pts[j - 1].x)
        segs.push([pts[j - 1], pts[j]]);
    for (const c of d.columns) {
      const x0 = x.getPixelForValue(c[0]), x1 = x.getPixelForValue(c[1]);
      for (const f of [0.1, 0.5, 0.9]) {
        const px = x0 + f * (x1 - x0), want = y.getPixelForValue(c[k]);
        const at = segs.filter(([p, q]) => p.x <= px && px <= q.x)
                       .map(([p, q]) => p.y + (q.y - p.y) * (px - p.x) / (q.x - p.x));
        if (at.length !== 1 || Math.abs(at[0] - want) > 0.5)
          bad.push({dataset: ds, column: c, at: f, drawn: at, want});
      }
    }
  });
  return bad;
};"""


def clean_up(browser, procs, work):
    """A test's end, however it ends: the browser closed, the processes it
    started and left running killed, its work folder removed."""
    if browser:
        browser.close()
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(work, ignore_errors=True)


def tick_labels(browser, i):
    """Device i's y axis: its title and its tick labels as drawn."""
    return browser.js(f"""(() => {{ const y = quelta.state.devices[{i}].chart.scales.y;
      return {{type: y.type, title: y.options.title.text,
               labels: y.ticks.map((t) => t.label)}}; }})()""")


def csv_mean(path, t0, t1):
    """The mean current of the CSV's pairs with t0 <= time < t1 (seconds)."""
    total, n = 0.0, 0
    with open(path, newline="") as f:
        rows = csv.reader(f)
        next(rows)
        for t, ua in rows:
            s = int(t) * TICK
            if t0 <= s < t1:
                total += float(ua)
                n += 1
    check(n > 0, f"no rows of {path} between {t0} and {t1} s")
    return total / n, n


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    record_exe, sim_exe, artefacts = sys.argv[1:]
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print("SKIP: Chromium is not installed (Debian package chromium; "
              "scripts/setup.sh check installs it)")
        return 77
    os.makedirs(artefacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="live-page-")
    procs = []
    browser = None
    try:
        sim_a, path_a = start_sim(sim_exe)
        sim_b, path_b = start_sim(sim_exe)
        procs += [sim_a, sim_b]
        rec, rec_err, url = start_recorder(
            record_exe, ["--port", path_a, "--port", path_b,
                         "-o", os.path.join(work, "trace-{n}.csv")], procs)

        browser = Browser(chromium, os.path.join(work, "profile"))
        browser.call("Page.enable")
        # Opened before its first event (the stream held back here), the page
        # says what it waits for; the event then takes its place.
        browser.call("Fetch.enable", patterns=[{"urlPattern": "*/events*"}])
        browser.call("Page.navigate", url=url)
        held_back = browser.event("Fetch.requestPaused")
        before = browser.js("document.getElementById('devices').innerText")
        check("waiting for the recorder's first figures" in before,
              f"the page before its first event: {before!r}")
        browser.call("Fetch.continueRequest", requestId=held_back["requestId"])
        browser.call("Fetch.disable")
        wait_for("the first event to replace the waiting line", lambda: browser.js(
            "!document.getElementById('waiting') && quelta.state.devices.length === 2"))
        # A link names the window and the axis kind the page opens with, and a
        # change goes into it; the rest of the test uses the defaults.
        browser.call("Page.navigate", url=url + "?window=600&log=1")
        wait_for("the page opened on the 10-minute window, log axis", lambda: browser.js(
            "(() => { const q = window.quelta; return !!(q && q.state.source && "
            "q.state.source.url.includes('window=600') && "
            "document.getElementById('window').value === '600' && "
            "document.getElementById('log').checked && q.state.devices.length === 2 && "
            "q.state.devices[0].chart.scales.y.type === 'logarithmic'); })()"))
        browser.js("(() => { const w = document.getElementById('window'); w.value = '60'; "
                   "w.dispatchEvent(new Event('change')); })()")
        linked = [browser.js("location.search"), browser.js("quelta.state.source.url")]
        browser.js("document.getElementById('log').click()")
        linked.append(browser.js("location.search"))
        check(linked[0] == "?window=60&log=1" and "window=60&" in linked[1] and
              linked[2] == "?window=60", f"the link after changes: {linked}")
        browser.call("Page.navigate", url=url)

        # Both charts draw.
        def drawn():
            return browser.js("""(() => {
              const q = window.quelta;
              if (!q || q.state.devices.length !== 2) return null;
              const out = [];
              for (const d of q.state.devices) {
                // Four seconds in the window: several bursts to put the cursors over.
                const cols = d.columns;
                if (cols.length < 100 || cols[cols.length - 1][1] - cols[0][0] < 4) return null;
                const c = d.canvas;
                const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                let inked = 0;
                for (let i = 3; i < px.length; i += 4) if (px[i] > 0) ++inked;
                out.push({inked, pixels: px.length / 4, state: d.data.state, port: d.data.port,
                          firmware: d.data.firmware});
              }
              return out;
            })()""")
        charts = wait_for("two charts with columns", drawn)
        check(browser.js("document.getElementById('view').hidden"),
              "no link to /view without --store")
        # The time axis ends with the newest column, not at a round number past it.
        bounds = browser.js("""quelta.state.devices.map((d) => { const x = d.chart.scales.x,
          c = d.columns; return [x.min - c[0][0], x.max - c[c.length - 1][1]]; })""")
        check(all(abs(v) < 1e-9 for b in bounds for v in b), f"x axis past the data: {bounds}")
        for c, path in zip(charts, (path_a, path_b)):
            check(c["inked"] > c["pixels"] * 0.01, f"chart of {path} is blank: {c}")
            check(c["state"] == "streaming" and c["port"] == path and c["firmware"] == "103",
                  f"device facts: {c}")
        facts = browser.js("document.querySelector('.device .facts').textContent")
        check("streaming" in facts and "firmware 103" in facts and "lost 0" in facts,
              f"facts shown: {facts!r}")

        # The figures move with the bursts: a 12 mA burst in the window, then
        # the recording's mean and charge rise past what they were.
        figures = "JSON.stringify(quelta.state.last.devices[0])"
        first = json.loads(browser.js(figures))

        def burst_seen():
            d = json.loads(browser.js(figures))
            top = max(c[3] for c in d["columns"])
            return d if top > 10000 and d["samples"] > first["samples"] and \
                d["figures"]["charge_C"] > first["figures"]["charge_C"] else None

        moved = wait_for("a burst on the chart and the figures moving", burst_seen)
        check(11000 < moved["figures"]["max_uA"] < 13000, f"max: {moved['figures']}")
        check(abs(moved["figures"]["mean_uA"] - first["figures"]["mean_uA"]) > 0,
              "the recording's mean did not move")

        # Pause: the page holds still while the stream goes on.
        browser.js("document.getElementById('pause').click()")
        held = json.loads(browser.js(figures))
        held_event = json.loads(browser.js("JSON.stringify(quelta.state.last)"))
        served = http.client.HTTPConnection(urllib.parse.urlparse(url).hostname,
                                            urllib.parse.urlparse(url).port, timeout=DEADLINE)
        served.request("GET", "/events?window=1&columns=10")
        stream = served.getresponse()
        check(stream.status == 200 and
              stream.getheader("Content-Type", "").startswith("text/event-stream"),
              f"/events: {stream.status} {stream.getheader('Content-Type')}")

        def server_moved_on():
            line = stream.readline().decode()
            if not line.startswith("data: "):
                return None
            now = json.loads(line[6:])["devices"][0]["samples"]
            return now if now > held["samples"] + 50000 else None

        wait_for("the recorder's own stream to move on", server_moved_on, every=0)
        served.close()
        still = json.loads(browser.js(figures))
        check(still == held, "the page moved while paused")
        check(browser.js("document.getElementById('paused').textContent") == "paused",
              "the page does not say it is paused")

        # Each column is drawn as its own step: band and mean flat from its
        # start to its end, bursts included, never a slope to the next column.
        browser.js(STEP_ERRORS)
        steps = browser.js("(() => { const e = stepErrors(0); "
                           "return {n: e.length, first: e.slice(0, 3)}; })()")
        check(steps["n"] == 0, f"columns not drawn as steps: {steps}")
        # Where device time has no pairs the lines and the band break: a
        # made-up event with a second missing, and a 40 ms burst in a 1 s column.
        gap = browser.js("""(() => {
          const ev = JSON.parse(JSON.stringify(quelta.state.last));
          ev.devices[0].columns = [[0, 1, 2, 4, 3], [1, 2, 2, 12000, 480], [3, 4, 2, 4, 3]];
          quelta.show(ev);
          const d = quelta.state.devices[0], ch = d.chart, a = ch.chartArea;
          const spans = [0, 1, 2].some((ds) => { const pts = ch.getDatasetMeta(ds).data;
            return pts.some((p, j) => j > 0 && !p.skip && !pts[j - 1].skip &&
                                      pts[j - 1].x < ch.scales.x.getPixelForValue(2.5) &&
                                      p.x > ch.scales.x.getPixelForValue(2.5)); });
          const ratio = d.canvas.width / d.canvas.clientWidth, ctx = d.canvas.getContext('2d');
          const blue = (t) => { const px = Math.round(ch.scales.x.getPixelForValue(t) * ratio);
            const col = ctx.getImageData(px, Math.round(a.top * ratio), 1,
                                         Math.round((a.bottom - a.top) * ratio)).data;
            let n = 0;
            for (let j = 0; j < col.length; j += 4)
              if (col[j + 3] > 0 && col[j + 2] > col[j] + 20) ++n;
            return n; };
          return {errors: stepErrors(0), spans, inGap: blue(2.5), inBurst: blue(1.5)};
        })()""")
        check(not gap["errors"] and not gap["spans"] and gap["inGap"] == 0 and gap["inBurst"] > 50,
              f"a second without pairs or a burst column drawn wrong: {gap}")
        # On a log axis a column that dips below 0 sits on the floor; one that
        # does not keeps its own low edge; with nothing positive the axis is
        # linear; a device without samples says why its chart is empty.
        made_up = browser.js("""(() => {
          const ev = JSON.parse(JSON.stringify(quelta.state.last));
          const log = document.getElementById('log');
          log.checked = true;
          ev.devices[0].columns = [[0, 1, -0.3, 3.3, 3.1], [1, 2, 3.1, 3.3, 3.2],
                                   [2, 3, 3.1, 12000, 500]];
          ev.devices[1].columns = [[0, 1, -0.3, -0.1, -0.2]];
          quelta.show(ev);
          const d = quelta.state.devices[0], y = d.chart.scales.y;
          const lows = d.chart.getDatasetMeta(0).data.map(
            (p) => Math.round(y.getValueForPixel(p.y) * 100) / 100);
          const e = quelta.state.devices[1];
          const out = {y: [y.type, y.min, y.max], lows, note: d.note.textContent,
                       other: [e.chart.scales.y.type, e.note.textContent]};
          ev.devices[1].columns = []; ev.devices[1].state = 'connecting';
          quelta.show(ev);
          out.empty = quelta.state.devices[1].empty.textContent;
          log.checked = false;
          return out;
        })()""")
        check(made_up["y"] == ["logarithmic", 1, 100000] and
              made_up["lows"] == [1, 1, 3.1, 3.1, 3.1, 3.1] and
              made_up["note"] == "values at or below 0 (lowest -300.0 nA) are drawn at 1 µA" and
              made_up["other"] == ["linear",
                                   "no positive current to show on a log axis: drawn linear"] and
              made_up["empty"] == "no samples yet: the instrument's port is being opened",
              f"made-up columns on a log axis: {made_up}")
        browser.js(f"quelta.show({json.dumps(held_event)})")

        # The linear axis takes the unit of its largest current: mA with bursts.
        ticks = tick_labels(browser, 0)
        numbers = [float(t) for t in ticks["labels"] if re.fullmatch(r"-?\d+(\.\d+)?", t)]
        check(ticks["title"] == "current (mA)" and len(numbers) == len(ticks["labels"]) >= 3 and
              10 <= max(numbers) <= 20, f"linear axis with 12 mA bursts: {ticks}")

        # Cursors over about three seconds of the paused window, on column
        # edges, bursts included; their mean against the same stretch of the CSV.
        cols = held["columns"]
        a = next(i for i, c in enumerate(cols) if c[0] >= cols[-1][1] - 3.5)
        b = next(i for i, c in enumerate(cols) if c[1] >= cols[-1][1] - 0.3)
        t0, t1 = cols[a][0], cols[b][1]
        readout = browser.js(f"quelta.setCursors(0, {t0}, {t1})")
        check(readout and abs(readout["duration"] - (t1 - t0)) < 1e-9, f"readout: {readout}")
        shown = browser.js("document.querySelector('.device .readout').textContent")
        check("mean" in shown and "charge" in shown and "Δt" in shown, f"readout: {shown!r}")
        check(readout["max"] > 10000 and readout["min"] < 4 and readout["mean"] > 100,
              f"no burst between the cursors: {readout}")
        shot = browser.call("Page.captureScreenshot", format="png")
        with open(os.path.join(artefacts, "live-view.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))

        # With the mouse: two clicks place the cursors, a drag zooms, and the
        # log axis draws too.
        area = browser.js("""(() => {
          const d = quelta.state.devices[0], r = d.canvas.getBoundingClientRect();
          const a = d.chart.chartArea;
          return {x: r.left + a.left, y: r.top + (a.top + a.bottom) / 2, w: a.right - a.left};
        })()""")

        def mouse(kind, x):
            browser.call("Input.dispatchMouseEvent", type=kind, x=x, y=area["y"], button="left",
                         clickCount=1)

        def at(x):
            return browser.js(f"quelta.state.devices[0].chart.scales.x.getValueForPixel("
                              f"{x} - quelta.state.devices[0].canvas.getBoundingClientRect().left)")

        xa, xb = area["x"] + 0.25 * area["w"], area["x"] + 0.75 * area["w"]
        want_a, want_b = at(xa), at(xb)
        for x in (xa, xb):
            mouse("mousePressed", x)
            mouse("mouseReleased", x)
        cursors = browser.js("quelta.state.devices[0].cursors")
        check(abs(cursors[0] - want_a) < 0.05 and abs(cursors[1] - want_b) < 0.05,
              f"cursors {cursors}, clicked at {want_a}, {want_b}")
        check(browser.js("quelta.readout(0) !== null"), "no readout after two clicks")
        x0, x1 = area["x"] + 0.4 * area["w"], area["x"] + 0.6 * area["w"]
        want_0, want_1 = at(x0), at(x1)
        mouse("mousePressed", x0)
        mouse("mouseMoved", (x0 + x1) / 2)
        mouse("mouseMoved", x1)
        mouse("mouseReleased", x1)
        zoom = browser.js("(() => { const x = quelta.state.devices[1].chart.scales.x; "
                          "return [x.min, x.max, document.getElementById('unzoom').disabled]; })()")
        check(abs(zoom[0] - want_0) < 0.05 and abs(zoom[1] - want_1) < 0.05 and not zoom[2],
              f"zoomed to {zoom}, dragged over {want_0}..{want_1}")
        browser.js("document.getElementById('log').click()")
        log = browser.js("""(() => { const d = quelta.state.devices[0];
          const px = d.canvas.getContext('2d')
            .getImageData(0, 0, d.canvas.width, d.canvas.height).data;
          let inked = 0; for (let i = 3; i < px.length; i += 4) if (px[i] > 0) ++inked;
          return [d.chart.scales.y.type, d.chart.scales.y.min > 0, inked]; })()""")
        check(log[0] == "logarithmic" and log[1] and log[2] > 1000, f"log axis: {log}")
        # As the SVG chart: the floor is the decade below the sleep current,
        # and the dips below 0 that sit on it are noted under the chart.
        floor = browser.js("""(() => { const d = quelta.state.devices[0];
          return [d.chart.scales.y.min, d.note.textContent]; })()""")
        check(floor == [1, "values at or below 0 (lowest -300.0 nA) are drawn at 1 µA"],
              f"log axis floor and note: {floor}")
        # Its decades, each in its own unit; the steps between them unlabelled.
        ticks = tick_labels(browser, 0)
        shown = [t for t in ticks["labels"] if t]
        check(ticks["title"] == "current (log scale)" and len(shown) >= 3 and
              all(re.fullmatch(r"(1|10|100) (nA|µA|mA|A)", t) for t in shown) and
              "10 mA" in shown and ("1 µA" in shown or "100 nA" in shown or "10 nA" in shown),
              f"log axis labels: {ticks}")
        shot = browser.call("Page.captureScreenshot", format="png")
        with open(os.path.join(artefacts, "live-view-log.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        browser.js("document.getElementById('log').click()")

        # Resume; the second simulator hangs up.
        browser.js("document.getElementById('pause').click()")
        sim_b.send_signal(signal.SIGKILL)
        sim_b.wait()
        wait_for("the second device to show as unplugged", lambda: browser.js(
            "quelta.state.devices[1].box.dataset.state === 'unplugged' && "
            "quelta.state.devices[0].data.state === 'streaming'"))
        unplugged = browser.js("document.querySelectorAll('.device .facts')[1].textContent")
        check("unplugged" in unplugged, f"facts of the unplugged device: {unplugged!r}")
        shot = browser.call("Page.captureScreenshot", format="png")
        with open(os.path.join(artefacts, "live-view-unplugged.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))

        rec.send_signal(signal.SIGINT)
        rec.wait(DEADLINE)
        # The recording is over: each device shows how its run ended, and the
        # page no longer tries to reach a recorder that has finished.
        over = wait_for("the page to show the recording is over", lambda: browser.js("""(() => {
          const q = quelta.state, link = document.getElementById('link').textContent;
          if (q.source.readyState !== EventSource.CLOSED) return null;
          return {link, states: q.devices.map((d) => [d.data.state, d.data.ended]),
                  facts: [...document.querySelectorAll('.device .facts')]
                    .map((f) => f.textContent)};
        })()"""))
        check("recording is over" in over["link"] and "not answering" not in over["link"] and
              over["states"] == [["stopped", "signal"], ["unplugged", "line_gone"]] and
              "stopped" in over["facts"][0] and "ended by a signal" in over["facts"][0] and
              "unplugged" in over["facts"][1], f"the page after the recording: {over}")
        shot = browser.call("Page.captureScreenshot", format="png")
        with open(os.path.join(artefacts, "live-view-over.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        rec_err.thread.join(DEADLINE)
        check("Sanitizer" not in rec_err.text, f"the recorder's stderr: {rec_err.text}")
        check(re.search(r"no new samples|unplugged|gone", rec_err.text),
              f"the recorder did not report the hang-up: {rec_err.text}")
        want, rows = csv_mean(os.path.join(work, "trace-1.csv"), t0, t1)
        got = readout["mean"]
        # The columns' edges fall on 1 ms buckets, the CSV's on its rows: a
        # burst's edge cut differently moves the mean by a few per cent at most.
        check(abs(got - want) <= 0.03 * abs(want) + 0.05,
              f"cursor mean {got} µA, CSV {want} µA over {rows} rows, {t0}..{t1} s")

        # A recorder that vanishes mid-run did not end its recording: the page
        # says it is not answering and keeps the states it saw.
        # It records with a --tick ten times the simulator's unit, which the
        # page warns of once the clock fit shows it; /devices links to the page.
        gone, _, gone_url = start_recorder(
            record_exe, ["-o", os.path.join(work, "gone.csv"), "--tick", "0.0001"], procs)
        browser.call("Page.navigate", url=gone_url + "devices")
        chart_link = "document.querySelector('a[href=\"/\"]')"
        wait_for("/devices", lambda: browser.js(f"{chart_link} !== null"))
        browser.js(f"{chart_link}.click()")
        wait_for("the simulated instrument streaming", lambda: browser.js(
            "!!(location.pathname === '/' && window.quelta && "
            "quelta.state.devices.length === 1 && "
            "quelta.state.devices[0].data.state === 'streaming')"))
        warned = wait_for("the page to warn of the tick", lambda: browser.js(
            "document.querySelector('.device .warning').textContent"))
        check(warned.startswith("warning: --tick 0.0001 does not fit") and
              warned.endswith("give --tick 0.00001"), f"the tick warning: {warned!r}")
        # In a 700 px window, a long port name and the warning included,
        # everything wraps inside its box and nothing scrolls sideways.
        browser.call("Emulation.setDeviceMetricsOverride", width=700, height=900,
                     deviceScaleFactor=1, mobile=False)
        browser.js("""(() => { const ev = JSON.parse(JSON.stringify(quelta.state.latest));
          ev.devices[0].port = ev.devices[0].label =
            '/dev/serial/by-id/usb-Silicon_Labs_CP2102N_USB_to_UART_Bridge_Controller_' +
            '0a1b2c3d4e5f-if00-port0';
          quelta.setPaused(true); quelta.show(ev); })()""")
        # The chart follows the width once the browser has told it (a resize
        # observer): what it shows is awaited, and the last look reported.
        narrow = {}

        def laid_out():
            narrow.update(browser.js("""(() => {
              const html = document.documentElement, box = document.querySelector('.device');
              const right = box.getBoundingClientRect().right;
              const out = [...box.querySelectorAll('span, h2, canvas, .warning')]
                .filter((e) => e.getBoundingClientRect().right > right + 0.5)
                .map((e) => e.textContent || e.tagName);
              return {width: html.clientWidth, scroll: html.scrollWidth - html.clientWidth, out,
                      canvas: quelta.state.devices[0].canvas.clientWidth};
            })()"""))
            return narrow["width"] == 700 and narrow["scroll"] == 0 and not narrow["out"] and \
                500 < narrow["canvas"] <= 700
        try:
            wait_for("the page laid out at 700 px", laid_out, deadline=10)
        except Failure:
            raise Failure(f"the page at 700 px: {narrow}")
        shot = browser.call("Page.captureScreenshot", format="png")
        with open(os.path.join(artefacts, "live-view-700px.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        browser.call("Emulation.clearDeviceMetricsOverride")
        browser.js("quelta.setPaused(false)")
        gone.send_signal(signal.SIGKILL)
        gone.wait()
        wait_for("the page to say the recorder is not answering", lambda: browser.js(
            "document.getElementById('link').textContent.includes('not answering') && "
            "quelta.state.devices[0].data.state === 'streaming' && "
            "quelta.state.devices[0].data.ended === null"))

        print(f"charts drawn; cursor mean {got:.4g} µA, CSV {want:.4g} µA over {t1 - t0:.3f} s; "
              f"screenshot {os.path.join(artefacts, 'live-view.png')}")
        return 0
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        clean_up(browser, procs, work)


if __name__ == "__main__":
    sys.exit(main())
