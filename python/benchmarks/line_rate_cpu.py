# CPU cost of a Python host at the line rate: quelta-sim (a process of its own)
# streams 11,520 packets/s with one write every 694 us, as a USB serial adapter
# does, and a Python process takes the stream for SECONDS, measured on its own
# CPU time (every thread: the library's reader too) over that window:
#   record  Device.record(): blocks in WaitCurrent for 8192 samples at a time
#   samples the loop of samples() and chunks(): WaitCurrent for 64 samples or
#           10 ms, then read(), the columns kept (no tuples made)
#   os.read the same kind of pty read by a bare blocking os.read loop (raw mode,
#           2048-byte reads), the stream started with a bare StartAck frame
# Rounds alternate the three on fresh simulators; ratios are against os.read.
#   PYTHONPATH=python QUELTA_LIBRARY=build/libquelta.so \
#     python3 python/benchmarks/line_rate_cpu.py [ROUNDS [SECONDS]]
import os
import statistics
import subprocess
import sys
import termios
import time
import tty

import quelta

WRITE_INTERVAL_US = 694


def child_record(path, seconds):
    with quelta.Device(path) as dev:
        dev.firmware
        cpu = time.process_time()
        times, _ = dev.record(seconds)
        cpu = time.process_time() - cpu
        status = dev.status
    return cpu, f"{status.handed_out} samples, lost {status.lost}"


def child_samples(path, seconds):
    with quelta.Device(path) as dev:
        dev.firmware
        cpu = time.process_time()
        for _ in dev.chunks(seconds):
            pass
        cpu = time.process_time() - cpu
        status = dev.status
    return cpu, f"{status.handed_out} samples, lost {status.lost}"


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
    got = len(os.read(fd, 2048))  # the window opens on the first bytes
    cpu = time.process_time()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got += len(os.read(fd, 2048))
    cpu = time.process_time() - cpu
    os.close(fd)
    return cpu, f"{got // 8} packets' bytes"


CHILDREN = {"record": child_record, "samples": child_samples, "os.read": child_bare}


def run_child(kind, sim_exe, seconds):
    sim = quelta.Simulator("--write-interval-us", WRITE_INTERVAL_US, executable=sim_exe)
    try:
        out = subprocess.run([sys.executable, __file__, "--child", kind, sim.path, str(seconds)],
                             capture_output=True, text=True, check=True).stdout
    finally:
        sim.close()
    cpu, what = out.split(" ", 1)
    return float(cpu), what.strip()


def main(argv):
    if argv[:1] == ["--child"]:
        kind, path, seconds = argv[1], argv[2], float(argv[3])
        cpu, what = CHILDREN[kind](path, seconds)
        print(f"{cpu:.6f} {what}")
        return 0
    rounds = int(argv[0]) if argv else 5
    seconds = float(argv[1]) if len(argv) > 1 else 5.0
    sim_exe = quelta.simulator.find_simulator()
    ratios = {"record": [], "samples": []}
    for r in range(rounds):
        cpu = {}
        for kind in ("record", "os.read", "samples"):
            cpu[kind], what = run_child(kind, sim_exe, seconds)
            print(f"round {r + 1}: {kind:8s} {cpu[kind] / seconds * 100:5.2f}% of a core ({what})")
        for kind in ratios:
            ratios[kind].append(cpu[kind] / cpu["os.read"])
    for kind, values in ratios.items():
        print(f"ratio {kind} / os.read: median {statistics.median(values):.2f}, "
              f"min {min(values):.2f}, max {max(values):.2f} over {rounds} rounds of {seconds:g} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
