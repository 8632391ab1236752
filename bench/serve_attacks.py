#!/usr/bin/env python3
"""One attack on quelta-record --serve on 127.0.0.1:PORT, kept up for SECONDS from
addresses of 127.0.0.0/8, while /metrics is scraped from 127.0.0.1 twice a second,
each scrape given a second. ATTACK is one of:

  flood           200 addresses, each at its cap of 32 idle connections, each
                  opened again as soon as the recorder drops it
  partial-tls     20 clients that send one byte of a TLS record and wait, each
                  opened again when dropped (the server speaks TLS)
  unread-streams  256 /events streams with a 4 KiB receive window, never read,
                  opened again when dropped; the bytes the recorder's sockets hold
                  unsent are read from the kernel (ss) each second
  passwords       20 addresses sending wrong passwords as fast as they are
                  answered, half the same one over and over, half a new one each
                  time (the server asks for USER:PASSWORD, which the scrapes give)

At the end one line of figures is printed:

  scrapes=N answered=N max_ms=X [unsent_peak_kib=N] [refused=N]

  serve_attacks.py PORT SECONDS ATTACK [tls] [USER:PASSWORD]
"""
import base64
import resource
import selectors
import socket
import ssl
import subprocess
import sys
import threading
import time


def main():
    port, seconds, attack = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    tls = "tls" in sys.argv[4:]
    credentials = next((a for a in sys.argv[4:] if ":" in a), None)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))
    host = f"Host: 127.0.0.1:{port}\r\n".encode()
    end = time.monotonic() + seconds
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE

    def auth(user_password):
        return b"Authorization: Basic " + base64.b64encode(user_password.encode()) + b"\r\n"

    scrapes, answered = [], [0]

    def scraper():
        request = (b"GET /metrics HTTP/1.1\r\n" + host + b"Connection: close\r\n" +
                   (auth(credentials) if credentials else b"") + b"\r\n")
        while time.monotonic() < end:
            t0 = time.monotonic()
            reply = b""
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
                    s = context.wrap_socket(c) if tls else c
                    s.sendall(request)
                    while chunk := s.recv(65536):
                        reply += chunk
            except OSError:
                pass
            took = time.monotonic() - t0
            scrapes.append(took)
            if reply.startswith(b"HTTP/1.1 200") and took < 1:
                answered[0] += 1
            time.sleep(max(0.0, 0.5 - took))

    sel = selectors.DefaultSelector()
    streams = []  # (socket, source), never read

    def open_one(kind, source):
        s = socket.socket()
        if kind == "stream":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((source, 0))
        try:
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
            first = {"stream": b"GET /events HTTP/1.1\r\n" + host + b"\r\n",
                     "tls": b"\x16"}.get(kind, b"")
            if kind == "password":
                first = password_request(source)
            s.send(first)
        except OSError:
            s.close()
            return
        if kind == "stream":
            streams.append((s, source))
        else:
            sel.register(s, selectors.EVENT_READ, (kind, source))

    counter = [0]

    def password_request(source):
        counter[0] += 1
        guess = "wrong" if counter[0] % 2 else f"wrong {counter[0]}"
        return (b"GET /metrics HTTP/1.1\r\n" + host + b"Connection: close\r\n" +
                auth(f"{credentials.split(':')[0]}:{guess}") + b"\r\n")

    if attack == "flood":
        for a in range(200):
            for _ in range(32):
                open_one("idle", f"127.9.{a // 250}.{1 + a % 250}")
    elif attack == "partial-tls":
        for i in range(20):
            open_one("tls", f"127.0.5.{1 + i}")
    elif attack == "unread-streams":
        for i in range(256):
            open_one("stream", f"127.0.8.{1 + i // 32}")
    elif attack == "passwords":
        for i in range(20):
            open_one("password", f"127.0.6.{1 + i}")
    else:
        sys.exit(f"serve_attacks.py: unknown attack {attack}")

    thread = threading.Thread(target=scraper)
    thread.start()
    unsent_peak = 0
    refused = 0
    next_ss = time.monotonic()
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=0.02):
            s, (kind, source) = key.fileobj, key.data
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data.startswith(b"HTTP/1.1 429") or data.startswith(b"HTTP/1.1 401"):
                refused += 1
            if not data or kind == "password":
                sel.unregister(s)
                s.close()
                open_one(kind, source)
        if attack == "unread-streams" and time.monotonic() >= next_ss:
            next_ss += 1
            # Streams the recorder closed (reset): open them again.
            for s, source in list(streams):
                try:
                    gone = s.recv(1, socket.MSG_PEEK) == b""
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    s.close()
                    streams.remove((s, source))
                    open_one("stream", source)
            out = subprocess.run(["ss", "-tnH", "state", "connected", f"( sport = :{port} )"],
                                 capture_output=True, text=True).stdout
            unsent = sum(int(line.split()[2]) for line in out.splitlines() if line.strip())
            unsent_peak = max(unsent_peak, unsent)
    thread.join()
    figures = (f"scrapes={len(scrapes)} answered={answered[0]} "
               f"max_ms={1000 * max(scrapes, default=0):.1f}")
    if attack == "unread-streams":
        figures += f" unsent_peak_kib={unsent_peak // 1024}"
    if attack == "passwords":
        figures += f" refused={refused}"
    print(figures)


if __name__ == "__main__":
    main()
