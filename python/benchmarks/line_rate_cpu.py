# CPU cost of each way a Python host takes a stream at the line rate, against a
# bare os.read loop: quelta-sim (a process of its own) streams 11,520 packets/s
# with one write every 694 us, as a USB serial adapter does, and a Python
# process of its own takes the stream for SECONDS, measured on its CPU time
# (every thread: the library's readers too) and its context switches (about
# one per wake-up of any of its threads) over that window:
#   samples       for t, uA in dev.samples(): every (time, uA) tuple made
#   chunks        for times, currents in dev.chunks()
#   async_chunks  async for times, currents in dev.async_chunks(), in asyncio.run
#   record        dev.record(SECONDS)
#   read          dev.read() every 10 ms (time.sleep between), the user's own loop
#   os.read       the same kind of pty read by a bare blocking os.read loop (raw
#                 mode, 2048-byte reads), the stream started with a bare StartAck
# Each round runs every form once, in turn, on a fresh simulator; the ratios are
# each form's CPU over the same round's os.read, their median over the rounds.
# --before DIR runs the package forms a second time with PYTHONPATH=DIR (another
# tree's python/, e.g. `git archive main python | tar -x -C /tmp/main`) and the same
# library, in the same rounds.
#   PYTHONPATH=python QUELTA_LIBRARY=out/release/libquelta.so \
#     python3 python/benchmarks/line_rate_cpu.py [--before DIR] [ROUNDS [SECONDS]]
import asyncio
import os
import resource
import statistics
import subprocess
import sys
import termios
import time
import tty

import quelta

WRITE_INTERVAL_US = 694
READ_INTERVAL = 0.010


class Window:
    """CPU seconds and context switches of this process from here to end()."""

    def __init__(self):
        self.cpu = time.process_time()
        self.switches = self._switches()

    @staticmethod
    def _switches():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_nvcsw + usage.ru_nivcsw

    def end(self):
        return time.process_time() - self.cpu, self._switches() - self.switches


def child_samples(dev, seconds):
    window = Window()
    n = 0
    for _ in dev.samples(seconds):
        n += 1
    return window.end()


def child_chunks(dev, seconds):
    window = Window()
    for _ in dev.chunks(seconds):
        pass
    return window.end()


def child_async_chunks(dev, seconds):
    async def run():
        async for _ in dev.async_chunks(seconds):
            pass

    window = Window()
    asyncio.run(run())
    return window.end()


def child_record(dev, seconds):
    window = Window()
    dev.record(seconds)
    return window.end()


def child_read(dev, seconds):
    window = Window()
    dev.start()
    while not dev.read().times:  # the window's seconds count from the first sample
        time.sleep(READ_INTERVAL)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(READ_INTERVAL)
        dev.read()
    dev.stop()
    return window.end()


def child_bare(path, seconds):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 1, 0
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    frame = bytearray(64)
    frame[0], frame[62] = 0x04, 0x45  # StartAck, and the frame's sum byte
    frame[63] = sum(frame[:63]) & 0xFF
    os.write(fd, frame)
    window = Window()
    got = len(os.read(fd, 2048))
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got += len(os.read(fd, 2048))
    cpu, switches = window.end()
    os.close(fd)
    return cpu, switches, f"{got // 8} packets' bytes"


FORMS = {"samples": child_samples, "chunks": child_chunks,
         "async_chunks": child_async_chunks, "record": child_record, "read": child_read}


def child(kind, path, seconds):
    if kind == "os.read":
        return child_bare(path, seconds)
    with quelta.Device(path) as dev:
        dev.firmware
        cpu, switches = FORMS[kind](dev, seconds)
        status = dev.status
    return cpu, switches, f"{status.handed_out} samples, lost {status.lost}"


def run_child(kind, sim_exe, seconds, pythonpath):
    sim = quelta.Simulator("--write-interval-us", WRITE_INTERVAL_US, executable=sim_exe)
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    try:
        out = subprocess.run([sys.executable, __file__, "--child", kind, sim.path, str(seconds)],
                             capture_output=True, text=True, check=True, env=env).stdout
    finally:
        sim.close()
    cpu, switches, what = out.split(" ", 2)
    return float(cpu), int(switches), what.strip()


def main(argv):
    if argv[:1] == ["--child"]:
        kind, path, seconds = argv[1], argv[2], float(argv[3])
        cpu, switches, what = child(kind, path, seconds)
        print(f"{cpu:.6f} {switches} {what}")
        return 0
    before = None
    if argv[:1] == ["--before"]:
        before, argv = os.path.abspath(argv[1]), argv[2:]
    rounds = int(argv[0]) if argv else 5
    seconds = float(argv[1]) if len(argv) > 1 else 5.0
    sim_exe = quelta.simulator.find_simulator()
    runs = [("os.read", None)] + [(kind, None) for kind in FORMS]
    if before:
        runs += [(kind, before) for kind in FORMS]
    names = {run: run[0] + (" (before)" if run[1] else "") for run in runs}
    ratios = {run: [] for run in runs}
    wakeups = {run: [] for run in runs}
    print(f"load average at the start: {os.getloadavg()}")
    for r in range(rounds):
        cpu = {}
        for run in runs:
            cpu[run], switches, what = run_child(run[0], sim_exe, seconds, run[1])
            wakeups[run].append(switches / seconds)
            print(f"round {r + 1}: {names[run]:21s} {cpu[run] / seconds * 100:5.2f}% of a core, "
                  f"{switches / seconds:6.0f} switches/s ({what})", flush=True)
        for run in runs:
            ratios[run].append(cpu[run] / cpu[("os.read", None)])
    print(f"load average at the end: {os.getloadavg()}")
    for run in runs:
        values = ratios[run]
        print(f"{names[run]:21s} / os.read: median {statistics.median(values):.2f} "
              f"(min {min(values):.2f}, max {max(values):.2f}), "
              f"{statistics.median(wakeups[run]):6.0f} switches/s, "
              f"over {rounds} rounds of {seconds:g} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
