"""quelta.Status: a device's stream status (the library's QueltaStatus)."""

from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True)
class Status:
    """The stream status of a device at one moment, from GetDeviceStatus.

    Fields are the C struct's in snake_case (lineGone is line_gone). Counts are
    samples (one instrument packet each, before the expansion into pairs) since
    the last start, except write_failures (since the port was opened).

    state: link state, 0 idle to 5 stopped (4: streaming).
    line_gone: the line hung up or failed; the instrument is gone.
    line_error: the errno of that failure, 0 for a hang-up.
    received: samples stored.
    handed_out: samples handed out by read(), the iterators and record().
    waiting: samples that can be handed out now.
    lost: samples overwritten in the ring before they were handed out.
    bytes_discarded: stream bytes dropped while resynchronising (a damaged line).
    write_failures: command frames the line did not take.
    pending_pairs: pairs of the sample begun last still to be handed out.

    The arrival stamp of the latest read of the line that stored samples (all
    0 before the first), to tie device time to this machine's clocks:
    stamp_device_time: device time of the last sample that read brought.
    stamp_monotonic_ns: time.monotonic_ns() when the read returned.
    stamp_realtime_ns: time.time_ns() at the same moment.
    stamps: reads stamped so far; a new value is a new stamp.
    """

    state: int
    line_gone: bool
    line_error: int
    received: int
    handed_out: int
    waiting: int
    lost: int
    bytes_discarded: int
    write_failures: int
    pending_pairs: int
    stamp_device_time: int = 0
    stamp_monotonic_ns: int = 0
    stamp_realtime_ns: int = 0
    stamps: int = 0

    @classmethod
    def _from_c(cls, s: Any) -> "Status":
        return cls(
            state=s.state,
            line_gone=bool(s.lineGone),
            line_error=s.lineError,
            received=s.received,
            handed_out=s.handedOut,
            waiting=s.waiting,
            lost=s.lost,
            bytes_discarded=s.bytesDiscarded,
            write_failures=s.writeFailures,
            pending_pairs=s.pendingPairs,
            stamp_device_time=s.stampDeviceTime,
            stamp_monotonic_ns=s.stampMonotonicNs,
            stamp_realtime_ns=s.stampRealtimeNs,
            stamps=s.stamps,
        )
