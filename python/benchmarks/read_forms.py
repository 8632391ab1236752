# Compares the two forms Device.read() could return, on the same backlog of the
# simulator's stream (one second, ~100,000 pairs): two array("d") columns (what
# read() returns) against a list of (time, uA) tuples built from the same calls.
#   PYTHONPATH=python python3 python/benchmarks/read_forms.py
import ctypes
import time

import quelta
from quelta import device


def as_tuples(dev):
    """read()'s loop, building (time, uA) tuples instead of columns."""
    lib = device._lib
    count = ctypes.c_int()
    count_ref = ctypes.byref(count)
    taken = dev.sample_count
    stored = dev.status.received
    pairs = []
    while taken < stored:
        address = lib.GetCurrent(dev.handle, count_ref)
        if dev.sample_count == taken:
            break
        taken = dev.sample_count
        values = (ctypes.c_double * count.value).from_address(address)[:]
        pairs.extend(zip(values[0::2], values[1::2]))
    return pairs


def as_columns(dev):
    times, _ = dev.read()
    return times


def main():
    best = {}
    with quelta.Simulator() as sim, quelta.Device(sim.path) as dev:
        for _ in range(3):
            for name, take in (("columns", as_columns), ("tuples", as_tuples)):
                dev.start()
                time.sleep(1.0)
                t0 = time.perf_counter()
                n = len(take(dev))
                ns = (time.perf_counter() - t0) / n * 1e9
                dev.stop()
                best[name] = min(best.get(name, ns), ns)
    for name, ns in best.items():
        print(f"{name:8s} {ns:5.0f} ns per pair (best of 3, ~{n} pairs each)")


if __name__ == "__main__":
    main()
