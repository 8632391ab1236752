"""quelta.Status: a device's stream status (the library's QueltaStatus)."""

from dataclasses import dataclass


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
    handed_out: samples handed out by read(), samples(), record(), batches().
    waiting: samples that can be handed out now.
    lost: samples overwritten in the ring before they were handed out.
    bytes_discarded: stream bytes dropped while resynchronising (a damaged line).
    write_failures: command frames the line did not take.
    pending_pairs: pairs of the sample begun last still to be handed out.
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

    @classmethod
    def _from_c(cls, s):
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
        )
