"""quelta.Device against the simulated instrument and against a pty that answers
only what the test writes."""

import os
import tempfile
import threading
import time
import unittest

import support
from support import FakeInstrument, quelta

# The simulator's defaults: 11,520 packets/s, 100,000 device time units/s, a
# start reply seeding 2.5 uA, and a profile repeating every 10,000 packets.
PACKETS_PER_S = 11520
UNITS_PER_S = 100000


def packet_time(i):
    return i * UNITS_PER_S // PACKETS_PER_S


def profile_band(i):
    """(low, high) uA of the simulator's profile at packet i."""
    p = i % 10000
    if p < 500:
        return 11980.0, 12020.0  # burst, 12 mA with whole-uA noise
    if 900 <= p % 1000 < 910:
        return -0.3, -0.3
    return 3.16, 3.24  # sleep, 3.2 uA with noise


def need_simulator(test):
    return unittest.skipUnless(support.SIM, "quelta-sim is not built")(test)


class Conditioning:
    """Staged averaging, smoothing and discharge compensation off, so that the
    pairs at the packets' times carry the profile's values; the library's
    defaults again afterwards."""

    def setUp(self):
        quelta.settings.noise_restrain = 0
        quelta.settings.discharge = False
        self.addCleanup(quelta.init)


@need_simulator
class Session(Conditioning, unittest.TestCase):
    def check_trace(self, times, currents):
        """Contiguous times from 0, the seeded first pair, and the profile at the
        packet times."""
        self.assertGreater(len(times), 10000)
        self.assertEqual(len(times), len(currents))
        self.assertEqual(list(times), [float(t) for t in range(len(times))])
        self.assertEqual(currents[0], 2.5)
        packets = 1
        while packet_time(packets) < len(times):
            low, high = profile_band(packets)
            value = currents[packet_time(packets)]
            self.assertTrue(low <= value <= high, f"packet {packets}: {value} uA")
            packets += 1
        return packets

    def test_whole_session(self):
        with quelta.Simulator() as sim:
            dev = quelta.Device(sim.path)
            with dev:
                self.assertEqual(dev.firmware, "103")
                dev.configure(type=0, mode=0)
                dev.start()
                self.assertTrue(support.wait_until(lambda: len(dev.read().times) > 0, 5))
                dev.stop()
                # What was stored before the stop can still be read; then nothing comes.
                time.sleep(0.2)
                dev.read()
                time.sleep(0.2)
                self.assertEqual(len(dev.read().times), 0)
                times, currents = dev.record(0.5)
                packets = self.check_trace(times, currents)
                self.assertEqual(dev.sample_count, packets)
                self.assertFalse(dev.started)
                self.assertTrue(-0.3 <= dev.latest() <= 12020.0, dev.latest())
            self.assertTrue(dev.closed)
            dev.close()  # again: nothing happens
            for call in (dev.read, dev.start, dev.latest, lambda: dev.firmware,
                         lambda: dev.configure(type=0), lambda: next(dev.samples())):
                with self.assertRaises(quelta.DeviceClosedError) as cm:
                    call()
                self.assertIn(sim.path, str(cm.exception))

    def test_two_instruments_at_once(self):
        with quelta.Simulator() as a, quelta.Simulator("--firmware", "207") as b, \
                quelta.Device(a.path) as da, quelta.Device(b.path) as db:
            self.assertNotEqual(da.handle, db.handle)
            self.assertEqual((da.firmware, db.firmware), ("103", "207"))
            da.start()
            db.start()
            time.sleep(0.3)
            for dev in (da, db):
                times, currents = dev.read()
                self.check_trace(times, currents)

    def test_samples_iterates_pairs_in_order_and_stops_after_duration(self):
        with quelta.Simulator() as sim, quelta.Device(sim.path) as dev:
            began = time.monotonic()
            pairs = list(dev.samples(duration=0.3))
            self.assertLess(time.monotonic() - began, 5)
            self.assertFalse(dev.started)  # it started the sampling, so it stopped it
            self.check_trace([t for t, _ in pairs], [c for _, c in pairs])
            # Breaking out of the loop stops the sampling as well.
            for _ in dev.samples():
                break
            self.assertFalse(dev.started)


@need_simulator
class Politeness(unittest.TestCase):
    def test_waiting_for_samples_sleeps(self):
        # 20 samples a second: samples() waits most of the time.
        with quelta.Simulator("--rate", "20", "--units-per-second", "20") as sim, \
                quelta.Device(sim.path) as dev:
            cpu = time.process_time()
            pairs = sum(1 for _ in dev.samples(duration=1.0))
            used = time.process_time() - cpu
            self.assertGreater(pairs, 5)
            self.assertLess(used, 0.4, "samples() spins while it waits")

    def test_close_from_another_thread_ends_the_iteration(self):
        with quelta.Simulator() as sim, quelta.Device(sim.path) as dev:
            threading.Timer(0.3, dev.close).start()
            began = time.monotonic()
            n = sum(1 for _ in dev.samples())
            self.assertLess(time.monotonic() - began, 2.5)
            self.assertGreater(n, 0)
            self.assertTrue(dev.closed)

    def test_unplug_during_sampling(self):
        # sample_timeout is long: the unplug is told by the line, not by silence.
        sim = quelta.Simulator()
        with quelta.Device(sim.path, sample_timeout=20) as dev:
            pairs = dev.samples()
            next(pairs)
            sim.close()  # the pty goes away
            began = time.monotonic()
            with self.assertRaises(quelta.UnpluggedError) as cm:
                for _ in pairs:
                    pass
            self.assertLess(time.monotonic() - began, 1.0)
            self.assertIn(f"{sim.path}: the instrument is gone", str(cm.exception))
            self.assertFalse(dev.started)  # the iteration's stop was quiet
            began = time.monotonic()
        self.assertLess(time.monotonic() - began, 2.0)


class Arguments(unittest.TestCase):
    """Checked before anything is sent: the fake instrument receives nothing."""

    def setUp(self):
        self.fake = FakeInstrument()
        self.addCleanup(self.fake.close)
        self.dev = quelta.Device(self.fake.path)
        self.addCleanup(self.dev.close)
        self.assertEqual(support.frame_codes(self.fake.received()), [0x02])  # CmdIdentify

    def test_configure_refuses_what_the_library_does_not_take(self):
        cases = [
            (dict(type=2), "type must be 0 to 1, not 2"),
            (dict(type=-1), "type must be 0 to 1, not -1"),
            (dict(type="0"), "type must be a whole number"),
            (dict(type=True), "type must be a whole number"),
            (dict(mode=4), "mode must be 0 to 3, not 4 (type 0)"),
            (dict(type=1, mode=3), "mode must be 0 to 2, not 3 (type 1)"),
            (dict(voltage=119), "voltage must be 0 to 118, not 119"),
            (dict(voltage=-1), "voltage must be 0 to 118"),
            (dict(voltage=1.5), "voltage must be a whole number"),
            (dict(voltage=3.3), "voltage must be a whole number 0 to 118, not 3.3 (the "
             "instrument's voltage setting: a code 0 to 118 that the instrument maps to its "
             "output voltage, not volts)"),
            (dict(power=2), "power must be True or False"),
            (dict(power="on"), "power must be True or False"),
        ]
        for kwargs, message in cases:
            with self.subTest(**kwargs):
                with self.assertRaises(quelta.ArgumentError) as cm:
                    self.dev.configure(**kwargs)
                self.assertIn(message, str(cm.exception))
                self.assertIsInstance(cm.exception, ValueError)
        self.assertEqual(self.fake.received(), b"")

    def test_limits_themselves_are_taken_and_type_goes_first(self):
        self.dev.configure(power=True, voltage=118, mode=3, type=0)
        self.assertEqual(support.frame_codes(self.fake.received()), [0x0B, 0x0A, 0x09, 0x06])
        self.dev.configure(type=1, mode=2)
        self.assertEqual(support.frame_codes(self.fake.received()), [0x0B, 0x0A])

    def test_other_values_checked_in_python(self):
        cases = [
            lambda: quelta.Device(self.fake.path, identity_timeout=0),
            lambda: quelta.Device(self.fake.path, sample_timeout="3"),
            lambda: quelta.Device(5),
            lambda: self.dev.samples(duration=-1),
            lambda: self.dev.record(0),
            lambda: self.dev.record(float("nan")),
            lambda: setattr(quelta.settings, "noise_restrain", 3),
            lambda: setattr(quelta.settings, "noise_restrain", True),
            lambda: setattr(quelta.settings, "discharge", 2),
        ]
        for i, call in enumerate(cases):
            with self.subTest(case=i), self.assertRaises(quelta.ArgumentError):
                call()

    def test_settings_read_back(self):
        self.addCleanup(quelta.init)
        for level in (2, 1, 0):
            quelta.settings.noise_restrain = level
            self.assertEqual(quelta.settings.noise_restrain, level)
        quelta.settings.discharge = False
        self.assertIs(quelta.settings.discharge, False)
        quelta.init()
        self.assertEqual((quelta.settings.noise_restrain, quelta.settings.discharge), (0, True))


class Failures(unittest.TestCase):
    def test_ports_that_cannot_be_opened(self):
        with tempfile.NamedTemporaryFile() as regular:
            cases = [
                ("/dev/ttyQUELTA-none", "cannot open /dev/ttyQUELTA-none: No such file or "
                                        "directory; check the cable and the name"),
                (regular.name, f"{regular.name} is not a serial port (not a terminal)"),
                ("/", "cannot open /: Is a directory; pass the device file"),
            ]
            for path, message in cases:
                with self.subTest(path=path), self.assertRaises(quelta.PortError) as cm:
                    quelta.Device(path)
                self.assertIn(message, str(cm.exception))
                self.assertEqual(cm.exception.path, path)

    def test_a_long_link_is_followed_to_the_device(self):
        fake = FakeInstrument()
        self.addCleanup(fake.close)
        with tempfile.TemporaryDirectory() as d:
            link = os.path.join(d, "usb-quelta-instrument-0123456789-if00")
            os.symlink(fake.path, link)
            with quelta.Device(link, identity_timeout=0.2) as dev:
                with self.assertRaises(quelta.NoIdentityError) as cm:
                    dev.firmware
                self.assertIn(f"{link} ({fake.path}): no identity reply within 0.2 s",
                              str(cm.exception))

    def test_no_identity_reply(self):
        fake = FakeInstrument()
        self.addCleanup(fake.close)
        with quelta.Device(fake.path, identity_timeout=0.3) as dev:
            for call in (lambda: dev.firmware, dev.start):
                began = time.monotonic()
                with self.assertRaises(quelta.NoIdentityError) as cm:
                    call()
                self.assertLess(time.monotonic() - began, 2)
                self.assertIn("check that the instrument is connected and powered",
                              str(cm.exception))
                self.assertIsInstance(cm.exception, TimeoutError)
            self.assertFalse(dev.started)

    def test_identified_but_never_started(self):
        fake = FakeInstrument()
        self.addCleanup(fake.close)
        with quelta.Device(fake.path, sample_timeout=0.3) as dev:
            fake.identify(digits=(4, 0, 2))
            self.assertEqual(dev.firmware, "402")
            with self.assertRaises(quelta.NoSamplesError) as cm:
                dev.record(1.0)
            self.assertIn(f"{fake.path}: no answer to the start command within 0.3 s",
                          str(cm.exception))
            # The type went out before the start (it loads the filter stages), and a stop after.
            self.assertEqual(support.frame_codes(fake.received())[-3:], [0x0B, 0x03, 0x05])


if __name__ == "__main__":
    unittest.main()
