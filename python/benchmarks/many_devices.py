# One Python thread keeps up with 64 instruments at the line rate: quelta_sim_farm
# (a process of its own, from bench/) serves 64 simulated instruments at 11,520
# packets/s each, one write every 694 us; this script opens a Device on each,
# registers every fileno() with one selector and reads whichever is ready, for
# SECONDS. It reports the samples handed out against the line rate, samples lost
# (status.lost, which must be 0), the deepest backlog seen, and the CPU time of
# the Python thread and of the whole process (the library's 64 reader threads too).
# PACE_MS above 0 makes the loop sleep that long after each pass over the ready
# devices, so that each read takes more samples (fewer, larger reads).
#   PYTHONPATH=python QUELTA_LIBRARY=build/libquelta.so \
#     python3 python/benchmarks/many_devices.py [DEVICES [SECONDS [PACE_MS]]]
# The farm is build/bench/quelta_sim_farm, or the path in QUELTA_SIM_FARM.
import os
import selectors
import subprocess
import sys
import time
from pathlib import Path

import quelta

LINE_RATE = 11520
WRITE_INTERVAL_US = 694


def open_farm(n):
    exe = os.environ.get("QUELTA_SIM_FARM") or str(
        Path(__file__).resolve().parents[2] / "build" / "bench" / "quelta_sim_farm")
    farm = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    farm.stdin.write(f"open {n} {LINE_RATE} {WRITE_INTERVAL_US} 0 0\n")
    farm.stdin.flush()
    paths = []
    for line in farm.stdout:
        line = line.strip()
        if line == "ok":
            return farm, paths
        if line.startswith("error"):
            raise SystemExit(f"quelta_sim_farm: {line}")
        paths.append(line)
    raise SystemExit("quelta_sim_farm ended early")


def main(argv):
    n = int(argv[0]) if argv else 64
    seconds = float(argv[1]) if len(argv) > 1 else 10.0
    pace = float(argv[2]) / 1000 if len(argv) > 2 else 0.0
    farm, paths = open_farm(n)
    devices = [quelta.Device(p) for p in paths]
    try:
        for dev in devices:
            dev.firmware
        sel = selectors.DefaultSelector()
        for dev in devices:
            sel.register(dev.fileno(), selectors.EVENT_READ, dev)
        for dev in devices:
            dev.start()
        pairs = 0
        deepest = 0
        wakeups = 0
        reads = 0
        thread0, process0 = time.thread_time(), time.process_time()
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            events = sel.select(left)
            wakeups += 1
            for key, _ in events:
                dev = key.data
                times, _ = dev.read()
                reads += 1
                pairs += len(times)
                if len(times) > deepest:
                    deepest = len(times)
            if pace:
                time.sleep(pace)
        thread_cpu = time.thread_time() - thread0
        process_cpu = time.process_time() - process0
        statuses = [dev.status for dev in devices]
        for dev in devices:
            dev.stop()
    finally:
        for dev in devices:
            dev.close()
        farm.stdin.close()
        farm.wait()
    handed = sum(s.handed_out for s in statuses)
    lost = sum(s.lost for s in statuses)
    print(f"{n} devices, {seconds:g} s, pace {pace * 1000:g} ms: "
          f"{handed / seconds:,.0f} samples/s handed out "
          f"({handed / seconds / (n * LINE_RATE) * 100:.1f}% of {n} x {LINE_RATE}), "
          f"{pairs / seconds:,.0f} pairs/s")
    print(f"lost {lost} samples; waiting at the end at most {max(s.waiting for s in statuses)}; "
          f"deepest single read {deepest} pairs; {wakeups / seconds:,.0f} selects/s, "
          f"{reads / seconds:,.0f} reads/s")
    print(f"CPU: Python thread {thread_cpu / seconds * 100:.1f}% of a core, whole process "
          f"{process_cpu / seconds * 100:.1f}%")
    return 0 if lost == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
