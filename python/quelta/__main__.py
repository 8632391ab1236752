"""python -m quelta: records from the built-in simulated instrument, or from
--port PATH, and prints a summary as quelta-record does. Exit statuses as
quelta-record's, listed in Exit."""

import argparse
import enum
import math
import sys

import quelta
from quelta import _format as fmt
from quelta.measure import Tally


class Exit(enum.IntEnum):
    """Exit statuses, and the errors of the package that end the run with each
    (the first whose error it is; any other QueltaError is FAILED). Names and
    codes are those of the recorder's table, apps/record/base/exit_status.hpp,
    which a test holds them to."""

    def __new__(cls, status, error=None):
        member = int.__new__(cls, status)
        member._value_ = status
        member.error = error
        return member

    RECORDED = 0
    FAILED = 1, quelta.SimulatorError
    USAGE = 2
    PORT = 3, quelta.PortError
    NO_IDENTITY = 4, quelta.NoIdentityError
    NO_SAMPLES = 5, quelta.NoSamplesError
    OUTPUT = 6  # the -o file
    INTERRUPTED = 130  # before any sample

    @classmethod
    def of(cls, error):
        return next((s for s in cls if s.error and isinstance(error, s.error)), cls.FAILED)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(Exit.USAGE, f"{self.prog}: error: {message}\n")


def parse(argv):
    p = _Parser(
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
    stats = Tally()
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
                return Exit.OUTPUT
        try:
            for times, currents in dev.chunks(args.duration):
                stats.add(times, currents)
                if csv:
                    csv.writelines(f"{t:.0f},{c!r}\n" for t, c in zip(times, currents))
        except KeyboardInterrupt:
            stopped = True
        except OSError as e:
            print(f"quelta: cannot write {args.csv}: {e.strerror}", file=sys.stderr)
            return Exit.OUTPUT
        finally:
            if csv:
                csv.close()
        samples = dev.sample_count
    if stats.pairs == 0 and stopped:
        print(f"quelta: {label}: interrupted before any sample arrived", file=sys.stderr)
        return Exit.INTERRUPTED
    print(summary(stats, args, label, firmware, samples, stopped))
    return Exit.RECORDED


def main(argv=None):
    args = parse(argv)
    try:
        if args.port:
            return record(args, args.port, args.port)
        with quelta.Simulator() as sim:
            return record(args, sim.path, f"simulated instrument on {sim.path}")
    except quelta.QueltaError as e:
        print(f"quelta: {e}", file=sys.stderr)
        return Exit.of(e)
    except KeyboardInterrupt:
        print("quelta: interrupted", file=sys.stderr)
        return Exit.INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
