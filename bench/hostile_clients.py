#!/usr/bin/env python3
"""Hostile and careless clients of quelta-record --serve on 127.0.0.1:PORT, each
kind from an address of its own in 127.0.0.0/8, kept up for SECONDS: IDLE
connections that send nothing, STREAMS /events readers, SLOW clients that send
a header byte every 100 ms, and one whose header block never ends. Whatever the
recorder drops is opened again a second later. Meanwhile /metrics is asked for
from 127.0.0.1 five times a second; at the end one line of figures is printed:

  scrapes=N failed=N max_ms=X p99_ms=X events=N drops_idle=N drops_slow=N drops_endless=N

  hostile_clients.py PORT SECONDS [IDLE [STREAMS [SLOW]]]   (default 1000 100 20)
"""
import resource
import selectors
import socket
import sys
import threading
import time


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    idle, streams, slow = (list(map(int, sys.argv[3:6])) + [1000, 100, 20][len(sys.argv[3:6]):])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    host = f"Host: 127.0.0.1:{port}\r\n".encode()
    sel = selectors.DefaultSelector()
    drops = {"idle": 0, "slow": 0, "endless": 0}
    events = 0
    pending = []  # (time, kind, source) to open again
    line = b"X-Padding: " + b"a" * 8000 + b"\r\n"

    def open_one(kind, source):
        s = socket.socket()
        s.bind((source, 0))
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            pending.append((time.monotonic() + 1, kind, source))
            return
        s.setblocking(False)
        first = {"events": b"GET /events HTTP/1.1\r\n" + host + b"\r\n",
                 "slow": b"GET /metrics HTTP/1.1\r\n" + host,
                 "endless": b"GET / HTTP/1.1\r\n" + host}.get(kind, b"")
        try:
            s.send(first)
        except OSError:
            pass
        mask = selectors.EVENT_READ | (selectors.EVENT_WRITE if kind == "endless" else 0)
        sel.register(s, mask, (kind, source))

    def drop(s, kind, source):
        sel.unregister(s)
        s.close()
        if kind in drops:
            drops[kind] += 1
        pending.append((time.monotonic() + 1, kind, source))

    for i in range(streams):
        open_one("events", f"127.0.1.{1 + i % 4}")
    for _ in range(idle):
        open_one("idle", "127.0.2.1")
    for _ in range(slow):
        open_one("slow", "127.0.3.1")
    open_one("endless", "127.0.4.1")

    scrapes = []
    failed = [0]
    end = time.monotonic() + seconds

    def scraper():
        while time.monotonic() < end:
            t0 = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                    c.sendall(b"GET /metrics HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n")
                    reply = b""
                    while chunk := c.recv(65536):
                        reply += chunk
                if not reply.startswith(b"HTTP/1.1 200"):
                    failed[0] += 1
            except OSError:
                failed[0] += 1
            scrapes.append(time.monotonic() - t0)
            time.sleep(0.2)

    thread = threading.Thread(target=scraper)
    thread.start()
    last_trickle = time.monotonic()
    while time.monotonic() < end:
        now = time.monotonic()
        trickle = now - last_trickle >= 0.1
        if trickle:
            last_trickle = now
        for key, mask in sel.select(timeout=0.02):
            s, (kind, source) = key.fileobj, key.data
            try:
                if mask & selectors.EVENT_READ:
                    data = s.recv(65536)
                    if not data:
                        drop(s, kind, source)
                        continue
                    events += data.count(b"data: {")
                if kind == "endless" and mask & selectors.EVENT_WRITE:
                    s.send(line)
            except OSError:
                drop(s, kind, source)
        if trickle:
            for key in list(sel.get_map().values()):
                if key.data[0] == "slow":
                    try:
                        key.fileobj.send(b"x")
                    except BlockingIOError:
                        pass
                    except OSError:
                        drop(key.fileobj, *key.data)
        due = [p for p in pending if p[0] <= now]
        pending[:] = [p for p in pending if p[0] > now]
        for _, kind, source in due:
            open_one(kind, source)
    thread.join()
    scrapes.sort()
    p99 = scrapes[int(0.99 * (len(scrapes) - 1))] if scrapes else float("nan")
    print(f"scrapes={len(scrapes)} failed={failed[0]} max_ms={1000 * max(scrapes, default=0):.1f} "
          f"p99_ms={1000 * p99:.1f} events={events} drops_idle={drops['idle']} "
          f"drops_slow={drops['slow']} drops_endless={drops['endless']}")


if __name__ == "__main__":
    main()
