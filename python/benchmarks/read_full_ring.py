# read() from a full ring: a pty that this script writes as an instrument fills
# a device's ring with 1,000,000 samples of 9 pairs each (9,000,000 pairs), the
# sampling is stopped, and one read() takes them all, through GetCurrentBatch.
# Beside it the same backlog taken sample by sample with GetCurrent (the
# package's earlier read path), in the same run, alternating, best of 3 each.
#   PYTHONPATH=python QUELTA_LIBRARY=build/libquelta.so python3 python/benchmarks/read_full_ring.py
import ctypes
import os
import struct
import sys
import time
from array import array

import quelta
from quelta import device

SAMPLES = 1_000_000  # just under the ring's 1,000,001
STEP = 9  # device time units between samples: pairs per sample


def packets():
    """SAMPLES 8-byte packets, STEP units apart, currents 0 to 999 uA."""
    out = bytearray()
    t = 1
    for i in range(SAMPLES):
        t += STEP
        head = struct.pack("<II", t, i % 1000)[:7]
        out += head + bytes([sum(head) & 0xFF])
    return bytes(out)


def fill(stream):
    """A Device whose ring holds the stream, stopped; and the pty master."""
    master, slave = os.openpty()
    dev = quelta.Device(os.ttyname(slave))
    reply = bytearray(64)
    reply[0], reply[8:11], reply[58] = 0x02, b"\x01\x02\x03", 3
    os.write(master, reply)
    dev.firmware
    dev.start()
    os.write(master, bytes([0x03, 0]) + struct.pack("<i", 0))
    while dev.status.state != 4:  # streaming
        time.sleep(0.001)
    view = memoryview(stream)
    while view:
        view = view[os.write(master, view):]
    while dev.status.received < SAMPLES:
        time.sleep(0.01)
    dev.stop()
    return dev, master, slave


def by_batches(dev):
    times, _ = dev.read()
    return len(times)


def by_samples(dev):
    """GetCurrent per sample, copied into one array as the earlier read() did."""
    get, count, flat = device._lib.GetCurrent, ctypes.c_int(), array("d")
    while dev.sample_count < SAMPLES:
        flat.frombytes(ctypes.string_at(get(dev.handle, ctypes.byref(count)), count.value * 8))
    return len(flat[0::2])


def main():
    quelta.settings.noise_restrain = 0
    stream = packets()
    best = {}
    for _ in range(3):
        for name, take in (("read() (GetCurrentBatch)", by_batches),
                           ("GetCurrent per sample", by_samples)):
            dev, master, slave = fill(stream)
            t0 = time.perf_counter()
            pairs = take(dev)
            seconds = time.perf_counter() - t0
            assert pairs >= (SAMPLES - 1) * STEP, pairs
            assert dev.status.lost == 0
            dev.close()
            os.close(master)
            os.close(slave)
            best[name] = max(best.get(name, 0), pairs / seconds)
    for name, rate in best.items():
        print(f"{name:26s} {rate / 1e6:6.1f} M pairs/s (best of 3, {pairs} pairs from a full ring)")
    ratio = best["read() (GetCurrentBatch)"] / best["GetCurrent per sample"]
    print(f"read() is {ratio:.1f}x the per-sample path")
    return 0


if __name__ == "__main__":
    sys.exit(main())
