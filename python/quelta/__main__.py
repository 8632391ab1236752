"""python -m quelta: records from the built-in simulated instrument, or from
--port PATH, and prints a summary as quelta-record does. Exit status as
quelta-record's: 0 recorded, 2 bad usage, 3 port, 4 no identity reply, 5 no
samples, 6 output file, 1 simulator, 130 interrupted before any sample."""

import argparse
import math
import sys

import quelta
from quelta import _format as fmt

EXIT_CODES = (
    (quelta.PortError, 3),
    (quelta.NoIdentityError, 4),
    (quelta.NoSamplesError, 5),
    (quelta.SimulatorError, 1),
)


class Stats:
    """Figures over the pairs, as quelta-record keeps them."""

    def __init__(self):
        self.pairs = 0
        self.gaps = 0  # places where a time is not the previous + 1
        self.missing = 0  # device time units skipped there
        self.first = self.last = 0.0
        self.sum = 0.0
        self.min = math.inf
        self.max = -math.inf

    def add(self, times, currents):
        if not times:
            return
        if self.pairs == 0:
            self.first = times[0]
            previous = times[0] - 1
        else:
            previous = self.last
        for t in times:
            if t != previous + 1:
                self.gaps += 1
                if t > previous + 1:
                    self.missing += int(t - previous - 1)
            previous = t
        self.last = times[-1]
        self.pairs += len(times)
        self.sum += math.fsum(currents)
        self.min = min(self.min, min(currents))
        self.max = max(self.max, max(currents))

    def span(self):
        return self.last - self.first + 1 if self.pairs else 0


def parse(argv):
    p = argparse.ArgumentParser(
        prog="python -m quelta",
        description="Records current from an instrument (without --port: the built-in "
        "simulated instrument, quelta-sim) and prints a summary.",
    )
    p.add_argument("--port", help="the instrument's serial port, e.g. /dev/ttyUSB0")
    p.add_argument("--duration", type=float, metavar="S",
                   help="stop S wall-clock seconds after the first sample (default: Ctrl-C)")
    p.add_argument("--tick", type=float, default=1e-5, metavar="S",
                   help="seconds per device time unit (default 10 µs, the simulator's)")
    p.add_argument("-o", dest="csv", metavar="FILE.csv", help="write time,current_uA rows")
    a = p.parse_args(argv)
    if a.duration is not None and not (math.isfinite(a.duration) and a.duration > 0):
        p.error("--duration: expected seconds above 0")
    if not (math.isfinite(a.tick) and a.tick > 0):
        p.error("--tick: expected seconds above 0")
    return a


def summary(stats, args, label, firmware, samples, stopped):
    lines = ["quelta summary", f"  port       {label}",
             f"  firmware   {firmware or '(none reported)'} (library {quelta.version()})",
             f"  samples    {samples} received",
             f"  pairs      {stats.pairs}"
             + (f" written to {args.csv}" if args.csv else " (not written: no -o)"),
             f"  duration   {int(stats.span())} device time units, "
             f"{fmt.seconds(stats.span() * args.tick)} at {fmt.tick(args.tick)} per unit"]
    if stats.pairs:
        mean = stats.sum / stats.pairs  # one pair per time unit: the time-weighted mean
        lines.append(f"  current    min {fmt.current(stats.min)}   mean {fmt.current(mean)}"
                     f"   max {fmt.current(stats.max)}")
        lines.append(f"  charge     {fmt.charge(stats.sum * args.tick)}")
    if stats.gaps:
        lines.append(f"  gaps       {stats.gaps} ({stats.missing} device time units without pairs)")
    if stopped:
        lines.append("  stopped    by Ctrl-C")
    return "\n".join(lines)


def record(args, port, label):
    stats = Stats()
    csv = None
    stopped = False
    with quelta.Device(port) as dev:
        firmware = dev.firmware
        if args.csv:
            try:
                csv = open(args.csv, "w", encoding="ascii")
                csv.write("time,current_uA\n")
            except OSError as e:
                print(f"quelta: cannot write {args.csv}: {e.strerror}; choose another file with -o",
                      file=sys.stderr)
                return 6
        try:
            for times, currents in dev._chunks(args.duration):
                stats.add(times, currents)
                if csv:
                    csv.writelines(f"{t:.0f},{c!r}\n" for t, c in zip(times, currents))
        except KeyboardInterrupt:
            stopped = True
        except OSError as e:
            print(f"quelta: cannot write {args.csv}: {e.strerror}", file=sys.stderr)
            return 6
        finally:
            if csv:
                csv.close()
        samples = dev.sample_count
    if stats.pairs == 0 and stopped:
        print(f"quelta: {label}: interrupted before any sample arrived", file=sys.stderr)
        return 130
    print(summary(stats, args, label, firmware, samples, stopped))
    return 0


def main(argv=None):
    args = parse(argv)
    try:
        if args.port:
            return record(args, args.port, args.port)
        with quelta.Simulator() as sim:
            return record(args, sim.path, f"simulated instrument on {sim.path}")
    except quelta.QueltaError as e:
        print(f"quelta: {e}", file=sys.stderr)
        return next((code for kind, code in EXIT_CODES if isinstance(e, kind)), 1)
    except KeyboardInterrupt:
        print("quelta: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
