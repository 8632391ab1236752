"""The stream as the package hands it out: batch reads, the status, an unplug,
the ready descriptor, the async iterator, handle reuse and a port in use. Most
cases drive a pty whose master side the test writes, so that what is stored
and when the line goes is the test's choice."""

import asyncio
import ctypes
import errno
import fcntl
import os
import selectors
import time
import unittest
import warnings
from unittest import mock
from array import array

import support
from support import FakeInstrument, quelta
from quelta import _library, _stream, device

STATE_STREAMING = 4


def stream_samples():
    """(time, word) of a stream with steps of 1 to 40 time units and one gap of
    150,000 units, more than a batch of pairs, in the middle; currents 0 to
    8,000 uA."""
    samples, t = [], 1
    for i in range(3000):
        t += 150_000 if i == 1500 else 1 + (i * 7) % 40
        samples.append((t, (i * 37) % 8000))
    return samples


class Streaming(unittest.TestCase):
    """A Device on a fake instrument that has identified itself and answered
    the start; stream() then stores packets."""

    def setUp(self):
        quelta.settings.noise_restrain = 0
        quelta.settings.discharge = False
        self.addCleanup(quelta.init)

    def started_device(self, fake=None, **options):
        fake = fake or FakeInstrument()
        self.addCleanup(fake.close)
        dev = quelta.Device(fake.path, **options)
        self.addCleanup(dev.close)
        fake.identify()
        self.assertEqual(dev.firmware, "123")
        dev.start()
        fake.start_reply(word=5)
        self.assertTrue(support.wait_until(lambda: dev.status.state == STATE_STREAMING, 5))
        return fake, dev

    def stream(self, fake, dev, samples):
        """Writes the packets and waits until the library has stored them all."""
        before = dev.status.received
        fake.stream(samples)
        self.assertTrue(
            support.wait_until(lambda: dev.status.received == before + len(samples), 5),
            f"stored {dev.status.received - before} of {len(samples)}")


class BatchReads(Streaming):
    def test_read_hands_out_getcurrents_pairs_bit_for_bit(self):
        # Twins get the same bytes; one is read by read(), the other by the
        # library's per-sample GetCurrent.
        samples = stream_samples()
        (fa, da), (fb, db) = self.started_device(), self.started_device()
        self.stream(fa, da, samples)
        self.stream(fb, db, samples)
        times, currents = da.read()
        flat = array("d")
        count = ctypes.c_int()
        while db.sample_count < len(samples):  # GetCurrent repeats its last array after
            address = device._lib.GetCurrent(db.handle, ctypes.byref(count))
            flat.frombytes(ctypes.string_at(address, count.value * 8))
        self.assertGreater(len(flat) // 2, 3 * _stream.BATCH_PAIRS)  # several full batches
        self.assertEqual(times.tobytes(), flat[0::2].tobytes())
        self.assertEqual(currents.tobytes(), flat[1::2].tobytes())
        self.assertEqual(da.sample_count, len(samples))
        self.assertEqual(len(da.read().times), 0)

    def test_reads_in_pieces_join_up_and_end_at_a_sample_end(self):
        fake, dev = self.started_device()
        samples = stream_samples()
        times = array("d")
        for piece in (samples[:1000], samples[1000:1501], samples[1501:]):
            self.stream(fake, dev, piece)
            t, c = dev.read()
            self.assertEqual(len(t), len(c))
            self.assertEqual(t[-1], piece[-1][0])  # the piece's last sample is complete
            self.assertEqual(dev.status.pending_pairs, 0)
            times += t
        self.assertEqual(list(times), [float(x) for x in range(int(times[0]), samples[-1][0] + 1)])

    def test_status_carries_the_arrival_stamp_of_the_latest_read(self):
        fake, dev = self.started_device()
        self.assertEqual(dev.status.stamps, 0)
        self.assertEqual(dev.status.stamp_realtime_ns, 0)
        samples = stream_samples()
        seen = 0
        for piece in (samples[:1000], samples[1000:]):
            wall, mono = time.time_ns(), time.monotonic_ns()
            self.stream(fake, dev, piece)
            status = dev.status
            self.assertGreater(status.stamps, seen)
            seen = status.stamps
            self.assertEqual(status.stamp_device_time, int(dev.read().times[-1]))
            self.assertTrue(wall <= status.stamp_realtime_ns <= time.time_ns())
            self.assertTrue(mono <= status.stamp_monotonic_ns <= time.monotonic_ns())

    @unittest.skipUnless(support.SIM, "quelta-sim is not built")
    def test_a_stream_faster_than_the_reader_does_not_keep_read_inside(self):
        # --rate 0: the simulator writes as fast as the line takes it.
        with quelta.Simulator("--rate", "0") as sim, quelta.Device(sim.path) as dev:
            dev.start()
            self.assertTrue(support.wait_until(lambda: dev.status.waiting > 0, 5))
            last = None
            for _ in range(20):
                began = time.monotonic()
                t, _ = dev.read()
                self.assertLess(time.monotonic() - began, 5)
                if len(t):
                    if last is not None:
                        self.assertEqual(t[0], last + 1)
                    last = t[-1]


class Overrun(Streaming):
    def test_a_reader_a_ring_behind_is_warned_once_with_the_count(self):
        fake, dev = self.started_device()
        over = 100
        n = _library.RING_SAMPLES + over
        fake_samples = [(1 + i, 7) for i in range(n)]
        self.stream(fake, dev, fake_samples)
        with self.assertWarns(quelta.OverrunWarning) as cm:
            times, _ = dev.read()
        self.assertIn(f"{over} samples were overwritten", str(cm.warning))
        self.assertEqual(cm.filename, __file__)  # the caller's line
        self.assertEqual(dev.status.lost, over)
        self.assertEqual(times[-1], n)  # the newest sample is still there
        self.stream(fake, dev, [(n + 1, 7)])
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # once a run
            dev.read()


class Unplug(Streaming):
    def test_unplug_after_stored_samples(self):
        fake, dev = self.started_device(sample_timeout=30)
        samples = stream_samples()[:500]
        self.stream(fake, dev, samples)
        fake.hang_up()
        self.assertTrue(support.wait_until(lambda: dev.status.line_gone, 5))
        status = dev.status
        self.assertIsInstance(status, quelta.Status)
        self.assertEqual(
            (status.line_gone, status.received, status.handed_out, status.waiting, status.lost),
            (True, 500, 0, 500, 0))
        self.assertIn(status.line_error, (0, errno.EIO))
        with self.assertRaises(AttributeError):
            status.lost = 1  # frozen
        # record() hands out everything stored, then raises at once, not after
        # sample_timeout; what it recorded comes with the exception.
        began = time.monotonic()
        with self.assertRaises(quelta.UnpluggedError) as cm:
            dev.record(20)
        self.assertLess(time.monotonic() - began, 1.0)
        e = cm.exception
        self.assertIsInstance(e, quelta.NoSamplesError)
        self.assertEqual(e.errno, status.line_error or None)
        self.assertIn(fake.path, str(e))
        self.assertIn("Reconnect it and open it again", str(e))
        self.assertEqual(e.columns.times[-1], samples[-1][0])
        self.assertEqual(len(e.columns.times), len(e.columns.currents))
        after = dev.status
        self.assertEqual((after.handed_out, after.waiting, after.pending_pairs), (500, 0, 0))
        # Every way in says so now, and stop and close are quiet.
        for call in (dev.read, lambda: next(dev.samples()), lambda: dev.record(1)):
            with self.subTest(call=call), self.assertRaises(quelta.UnpluggedError):
                call()
        self.assertTrue(dev.started)
        dev.stop()
        self.assertFalse(dev.started)
        dev.close()

    def test_close_while_started_on_a_gone_line_is_quiet(self):
        fake, dev = self.started_device()
        self.stream(fake, dev, stream_samples()[:10])
        fake.hang_up()
        self.assertTrue(support.wait_until(lambda: dev.status.line_gone, 5))
        dev.close()
        self.assertTrue(dev.closed)

    def test_stop_that_cannot_be_sent_on_a_live_line_still_raises(self):
        # The line is there but takes nothing: a stop frame that cannot be
        # written is a failure then (the library gives up after about a second).
        fake, dev = self.started_device()
        real = device._lib.StopSample
        device._lib.StopSample = lambda handle: -1
        try:
            with self.assertRaises(quelta.PortError) as cm:
                dev.stop()
        finally:
            device._lib.StopSample = real
        self.assertIn("cannot send the stop command", str(cm.exception))


class ReadyDescriptor(Streaming):
    def test_selectors_see_samples_and_a_hang_up(self):
        fake, dev = self.started_device()
        with selectors.DefaultSelector() as sel:
            sel.register(dev.fileno(), selectors.EVENT_READ, dev)
            self.assertEqual(sel.select(0.05), [])
            self.stream(fake, dev, stream_samples()[:20])
            (key, _), = sel.select(1.0)
            self.assertIs(key.data, dev)
            self.assertGreater(len(key.data.read().times), 0)
            self.assertEqual(sel.select(0.05), [])  # everything taken
            fake.hang_up()
            self.assertEqual(len(sel.select(1.0)), 1)  # readable for the line's end
            self.assertEqual(dev.status.waiting, 0)
        dev.close()
        with self.assertRaises(quelta.DeviceClosedError):
            dev.fileno()


class AsyncChunks(Streaming):
    @unittest.skipUnless(support.SIM, "quelta-sim is not built")
    def test_chunks_in_order_while_the_loop_runs_other_tasks(self):
        async def main(dev):
            ticks = 0

            async def ticker():
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.01)
                    ticks += 1

            task = asyncio.ensure_future(ticker())
            times = array("d")
            async for t, c in dev.async_chunks(duration=0.5):
                self.assertEqual(len(t), len(c))
                times += t
            task.cancel()
            return times, ticks

        with quelta.Simulator() as sim, quelta.Device(sim.path) as dev:
            times, ticks = asyncio.run(main(dev))
            self.assertFalse(dev.started)  # it started the sampling, so it stopped it
        self.assertGreater(len(times), 40000)
        self.assertEqual(list(times), [float(t) for t in range(len(times))])
        self.assertGreater(ticks, 20)

    def test_a_slow_consumer_does_not_make_the_loop_spin(self):
        async def main(dev):
            async for _ in dev.async_chunks():
                await asyncio.sleep(0.5)  # samples wait meanwhile: the descriptor is readable
                return

        fake, dev = self.started_device()
        self.stream(fake, dev, stream_samples()[:20])
        cpu = time.process_time()
        asyncio.run(main(dev))
        self.assertLess(time.process_time() - cpu, 0.3)

    def test_unplug_ends_the_iteration_after_the_stored_pairs(self):
        async def main(dev):
            times = array("d")
            with self.assertRaises(quelta.UnpluggedError):
                async for t, _ in dev.async_chunks():
                    times += t
            return times

        fake, dev = self.started_device(sample_timeout=30)
        samples = stream_samples()[:300]
        self.stream(fake, dev, samples)
        fake.hang_up()
        began = time.monotonic()
        times = asyncio.run(main(dev))
        self.assertLess(time.monotonic() - began, 1.0)
        self.assertEqual(times[-1], samples[-1][0])
        dev.close()

    def test_the_former_name_batches_warns_and_still_works(self):
        async def main(iterator):
            async for t, _ in iterator:
                return t

        fake, dev = self.started_device()
        self.stream(fake, dev, stream_samples()[:20])
        with self.assertWarns(DeprecationWarning) as cm:
            iterator = dev.batches()
        self.assertEqual(str(cm.warning), "Device.batches is deprecated: use Device.async_chunks")
        self.assertEqual(cm.filename, __file__)  # the caller's line
        self.assertEqual(asyncio.run(main(iterator))[-1], stream_samples()[19][0])


class Budgets:
    """Stands in for the library's SetWakeBudget and WaitCurrent, calling
    through: keeps the budget each handle was last given (the library has no
    getter) and the budget each WaitCurrent was called under."""

    def __init__(self, case):
        self.now = {}
        self.waited_under = []
        lib = _stream._lib
        set_budget, wait = lib.SetWakeBudget, lib.WaitCurrent

        def set_wake_budget(handle, samples, microseconds):
            self.now[handle] = (samples, microseconds)
            return set_budget(handle, samples, microseconds)

        def wait_current(handle, minimum, timeout):
            self.waited_under.append(self.now.get(handle))
            return wait(handle, minimum, timeout)

        for name, fn in (("SetWakeBudget", set_wake_budget), ("WaitCurrent", wait_current)):
            patcher = mock.patch.object(lib, name, fn)
            patcher.start()
            case.addCleanup(patcher.stop)


ITERATION_BUDGET = (_stream.BUDGET_SAMPLES, _stream.BUDGET_MICROSECONDS)


def drain(iterator, inside=None):
    """Runs a (sync or async) iterator of Columns or of samples()' tuples to its
    end, calling inside() at each item; the times handed out."""
    times = array("d")

    def take(item):
        if isinstance(item[0], float):  # a (time, uA) tuple of samples()
            times.append(item[0])
        else:
            times.extend(item[0])
        if inside is not None:
            inside()

    async def run():
        async for item in iterator:
            take(item)

    if hasattr(iterator, "__anext__"):
        asyncio.run(run())
    else:
        for item in iterator:
            take(item)
    return times


class WakeBudget(Streaming):
    """While an iteration runs, the device has the budget of 64 samples or
    10 ms; after it, none again, however it ended."""

    FORMS = {
        "samples": lambda dev, d: dev.samples(d),
        "chunks": lambda dev, d: dev.chunks(d),
        "async_chunks": lambda dev, d: dev.async_chunks(d),
    }

    def test_each_form_iterates_under_the_budget_and_sets_none_after(self):
        for name, form in self.FORMS.items():
            with self.subTest(name):
                budgets = Budgets(self)
                fake, dev = self.started_device()
                self.stream(fake, dev, stream_samples()[:200])
                seen = []
                times = drain(form(dev, 0.2), lambda: seen.append(budgets.now.get(dev.handle)))
                self.assertEqual(times[-1], stream_samples()[199][0])
                self.assertEqual(set(seen), {ITERATION_BUDGET})
                self.assertTrue(set(budgets.waited_under) <= {ITERATION_BUDGET})
                self.assertEqual(budgets.now[dev.handle], (0, 0))
        with self.subTest("record"):
            budgets = Budgets(self)
            fake, dev = self.started_device()
            self.stream(fake, dev, stream_samples()[:200])
            dev.record(0.2)
            self.assertEqual(set(budgets.waited_under), {ITERATION_BUDGET})
            self.assertEqual(budgets.now[dev.handle], (0, 0))

    def test_the_budget_goes_when_an_iteration_breaks_fails_or_is_closed(self):
        budgets = Budgets(self)
        fake, dev = self.started_device(sample_timeout=30)
        self.stream(fake, dev, stream_samples()[:200])
        for _ in dev.chunks():
            self.assertEqual(budgets.now[dev.handle], ITERATION_BUDGET)
            break
        self.assertEqual(budgets.now[dev.handle], (0, 0))
        # Overlapping iterations share it until the last ends.
        self.stream(fake, dev, stream_samples()[200:210])
        outer = dev.chunks()
        next(outer)
        self.stream(fake, dev, stream_samples()[210:220])
        for _ in dev.samples():
            break
        self.assertEqual(budgets.now[dev.handle], ITERATION_BUDGET)
        outer.close()
        self.assertEqual(budgets.now[dev.handle], (0, 0))
        # An unplug.
        self.stream(fake, dev, stream_samples()[200:300])
        fake.hang_up()
        with self.assertRaises(quelta.UnpluggedError):
            drain(dev.chunks())
        self.assertEqual(budgets.now[dev.handle], (0, 0))
        # A close from elsewhere: nothing is set on the handle once it is closed
        # (a Device opened meanwhile may have it again).
        fake, dev = self.started_device(sample_timeout=30)
        handle = dev.handle
        pairs = dev.chunks()
        self.stream(fake, dev, stream_samples()[:20])
        next(pairs)
        dev.close()
        budgets.now[handle] = "closed"
        self.assertEqual(list(pairs), [])
        self.assertEqual(budgets.now[handle], "closed")

    def test_each_pair_of_a_trickle_comes_within_the_budget_and_a_margin(self):
        # One packet at a time, far fewer than the budget's 64: each is handed
        # out once the budget's 10 ms have passed, not held for the count
        # (sample_timeout is long, so a hold shows as a hang, not an error).
        for name, form in self.FORMS.items():
            with self.subTest(name):
                fake, dev = self.started_device(sample_timeout=30)
                iterator = form(dev, None)
                late = []

                async def trickle():
                    for t in range(1, 11):
                        began = time.monotonic()
                        fake.stream([(t, 100)])
                        if hasattr(iterator, "__anext__"):
                            got = await iterator.__anext__()
                        else:
                            got = next(iterator)
                        late.append(time.monotonic() - began)
                        first = got[0] if name == "samples" else got[0][0]
                        self.assertEqual(first, float(t))
                    if hasattr(iterator, "aclose"):
                        await iterator.aclose()
                    else:
                        iterator.close()

                asyncio.run(trickle())
                self.assertLess(max(late), 0.5, f"pairs handed out after {late} s")

    @unittest.skipUnless(support.SIM, "quelta-sim is not built")
    def test_each_form_hands_out_every_pair_once_at_the_line_rate(self):
        forms = dict(self.FORMS, record=lambda dev, d: iter([dev.record(d)]))
        for name, form in forms.items():
            with self.subTest(name), quelta.Simulator() as sim, quelta.Device(sim.path) as dev:
                times = drain(form(dev, 0.5))
                self.assertGreater(len(times), 40000)
                self.assertEqual(list(times), [float(t) for t in range(len(times))])
                self.assertEqual(dev.status.lost, 0)


class Handles(unittest.TestCase):
    def test_handles_are_reused_once_all_were_handed_out(self):
        fake = FakeInstrument()
        self.addCleanup(fake.close)
        kept = quelta.Device(fake.path)
        self.addCleanup(kept.close)
        other = FakeInstrument()
        self.addCleanup(other.close)
        seen = []
        for _ in range(_library.MAX_HANDLE + 3):
            with quelta.Device(other.path) as dev:
                seen.append(dev.handle)
        self.assertTrue(all(1 <= h <= _library.MAX_HANDLE for h in seen))
        self.assertNotIn(kept.handle, seen)
        self.assertLess(len(set(seen)), len(seen))  # some were given out again

    def test_a_device_past_the_last_handle_is_refused_with_what_to_do(self):
        fakes = [FakeInstrument() for _ in range(_library.MAX_HANDLE + 1)]
        for fake in fakes:
            self.addCleanup(fake.close)
        devices = []
        for fake in fakes[:-1]:
            devices.append(quelta.Device(fake.path))
            self.addCleanup(devices[-1].close)
        with self.assertRaises(quelta.PortError) as cm:
            quelta.Device(fakes[-1].path)
        self.assertIn(f"all {_library.MAX_HANDLE} device handles of this process are in use; "
                      "close a Device first", str(cm.exception))
        devices.pop().close()
        with quelta.Device(fakes[-1].path) as dev:  # one freed is enough
            self.assertGreater(dev.handle, 0)


class InUse(unittest.TestCase):
    def test_a_port_held_elsewhere_is_named(self):
        fake = FakeInstrument()
        self.addCleanup(fake.close)
        # Another program's hold: its own open of the port, locked as OpenPort locks it.
        holder = os.open(fake.path, os.O_RDWR | os.O_NOCTTY)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        try:
            with self.assertRaises(quelta.PortError) as cm:
                quelta.Device(fake.path)
        finally:
            os.close(holder)
        self.assertIn(f"cannot open {fake.path}: the port is in use by another program; close",
                      str(cm.exception))
        with quelta.Device(fake.path) as dev:  # free again; the probe left no lock behind
            with self.assertRaises(quelta.PortError) as cm:
                quelta.Device(fake.path)
            self.assertIn(f"this program has it open already (handle {dev.handle})",
                          str(cm.exception))


if __name__ == "__main__":
    unittest.main()
