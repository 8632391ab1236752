// The fit of device time against the library's arrival stamps, with made-up
// stamps: an instrument whose clock is off by a known amount, read by a host
// whose deliveries come late by a random amount (never early).
#include "host_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tick_check.hpp"

namespace record {
namespace {

constexpr double kTick = 1e-5;

struct Stamps {
    double ppm = 0;            // the instrument's clock error
    double floorUs = 30;       // the least delay of any read
    double meanExtraUs = 300;  // delay beyond it: exponential
    double seconds = 60;
    double everyMs = 5;     // one stamp per read
    double stallFrom = -1;  // reads in [stallFrom, stallTo) s come 5 ms later still
    double stallTo = -1;
    int64_t startNs = 1'000'000'000;

    uint64_t device(double hostSeconds) const {
        return static_cast<uint64_t>(std::floor(hostSeconds * (1 + ppm * 1e-6) / kTick));
    }
    // The host time (ns) the instrument's sample at device time d really had.
    double trueNs(uint64_t d) const {
        return static_cast<double>(startNs) +
               static_cast<double>(d) * kTick / (1 + ppm * 1e-6) * 1e9;
    }
    template <class F>
    void each(F f) const {
        std::mt19937 rng(7);
        std::exponential_distribution<double> extra(1 / meanExtraUs);
        for (double t = 0; t < seconds; t += everyMs * 1e-3) {
            double delayUs = floorUs + extra(rng);
            if (t >= stallFrom && t < stallTo) delayUs += 5000;
            const uint64_t d = device(t);
            f(d, static_cast<int64_t>(std::llround(trueNs(d) + delayUs * 1e3)));
        }
    }
};

struct FitCase {
    const char *name;
    Stamps stamps;
};

void PrintTo(const FitCase &c, std::ostream *os) {
    *os << c.name;
}

class Fit : public testing::TestWithParam<FitCase> {};

// The line rests on the least-delay stamps: it gives the drift, and the
// host time of any sample within a few µs of its true time plus the floor
// (and what the least of a window's 200 delays adds on top of it).
TEST_P(Fit, FindsTheDriftAndTheLeastDelayLine) {
    const Stamps &s = GetParam().stamps;
    ClockFit fit(kTick);
    s.each([&](uint64_t d, int64_t ns) { fit.add(d, ns); });
    const ClockFigures f = fit.figures();
    EXPECT_NEAR(f.driftPpm, s.ppm, 0.5);
    EXPECT_LT(f.residualUs, 10 + s.meanExtraUs / 100);
    EXPECT_GE(f.windows, 50u);
    const ClockMap map = fit.map();
    for (double t : {0.5, 10.0, 22.0, 59.0}) {
        const uint64_t d = s.device(t);
        EXPECT_NEAR(static_cast<double>(map.hostNs(static_cast<double>(d))),
                    s.trueNs(d) + s.floorUs * 1e3, 10e3 + s.meanExtraUs * 10)
            << "at " << t << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, Fit,
    testing::Values(FitCase{"NoJitterFast", {.ppm = 80, .meanExtraUs = 1e-3}},
                    FitCase{"JitterSlow", {.ppm = -50}},
                    FitCase{"HeavyJitter", {.ppm = 20, .meanExtraUs = 2000}},
                    // Five seconds in which every read came 5 ms late: the line ignores them.
                    FitCase{"StalledStretch", {.ppm = 80, .stallFrom = 20, .stallTo = 25}}),
    [](const auto &info) { return std::string(info.param.name); });

// A fit made with a tick that is not the instrument's unit (kTick) says so,
// with the unit the host's clock gives, to the digit under heavy jitter; a
// right tick is not doubted under jitter or a stalled second, nor any tick
// before the fit has three windows and five seconds of the host's clock.
TEST(TickCheck, AWrongTickIsFoundFromTheFit) {
    struct Case {
        const char *name;
        double tick;  // given
        Stamps stamps;
        std::optional<std::vector<std::string>> said;  // in the message; none: not checked yet
    };
    const std::vector<Case> cases = {
        {"ten times",
         1e-4,
         {.seconds = 6},
         {{"--tick 0.0001 ", "as 0.00001 s", "10 times too large", "give --tick 0.00001"}}},
        {"half",
         5e-6,
         {.seconds = 8},
         {{"--tick 0.000005 ", "2 times too small", "give --tick 0.00001"}}},
        {"ten times, heavy jitter",
         1e-4,
         {.meanExtraUs = 2000, .seconds = 6},
         {{"is 10 times too large; give --tick 0.00001"}}},
        {"two per cent",
         1.02e-5,
         {.ppm = 80, .seconds = 6},
         {{"1.02 times too large", "give --tick 0.00001"}}},
        {"right, jitter", 1e-5, {.ppm = 80, .meanExtraUs = 2000, .seconds = 6}, {{}}},
        {"right, a stalled second", 1e-5, {.seconds = 6, .stallFrom = 1, .stallTo = 2}, {{}}},
        {"too few windows", 2e-6, {.seconds = 9}, std::nullopt},
        {"too short a time", 1e-4, {.seconds = 4.5}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClockFit fit(c.tick);
        c.stamps.each([&](uint64_t d, int64_t ns) { fit.add(d, ns); });
        const std::optional<TickCheck> check = checkTick(c.tick, fit.figures());
        ASSERT_EQ(check.has_value(), c.said.has_value()) << fit.figures().windows;
        if (!check) continue;
        EXPECT_NEAR(check->implied, kTick / (1 + c.stamps.ppm * 1e-6), kTick * 1e-3);
        EXPECT_EQ(check->wrong, !c.said->empty()) << check->message;
        EXPECT_EQ(check->message.empty(), c.said->empty()) << check->message;
        for (const std::string &part : *c.said)
            EXPECT_NE(check->message.find(part), std::string::npos) << check->message;
    }
}

TEST(ClockFit, DeviceTimeThatGoesBackStartsAgain) {
    ClockFit fit(kTick);
    Stamps fast{.ppm = 500, .meanExtraUs = 1e-3, .seconds = 10};
    fast.each([&](uint64_t d, int64_t ns) { fit.add(d, ns); });
    EXPECT_NEAR(fit.figures().driftPpm, 500, 0.5);
    Stamps again{.ppm = 0, .meanExtraUs = 1e-3, .seconds = 10, .startNs = 20'000'000'000};
    again.each([&](uint64_t d, int64_t ns) { fit.add(d, ns); });
    EXPECT_NEAR(fit.figures().driftPpm, 0, 0.5);
    EXPECT_EQ(fit.map().m0, again.startNs + 30'000);
}

// --reconnect: the next run's stamps come placed on the rows' timeline by a
// guess from the host's clock that is 30 ms short. The line starts again from
// them, so that the new run's rows get their true host times, and from its
// first stamp on at the drift learnt before (80 ppm is 160 µs in 2 s).
TEST(ClockFit, ANewRunStartsTheLineAgainAtTheDriftKnown) {
    ClockFit fit(kTick);
    const Stamps first{.ppm = 80, .meanExtraUs = 1e-3, .seconds = 20};
    first.each([&](uint64_t d, int64_t ns) { fit.add(d, ns); });
    const Stamps second{.ppm = 80, .meanExtraUs = 1e-3, .seconds = 10, .startNs = 30'000'000'000};
    const uint64_t placedAt = first.device(29) - 3000;
    fit.newRun();
    bool once = false;
    second.each([&](uint64_t d, int64_t ns) {
        if (once) return;
        once = true;
        fit.add(placedAt + d, ns);
    });
    const uint64_t at2s = second.device(2);
    EXPECT_NEAR(static_cast<double>(fit.map().hostNs(static_cast<double>(placedAt + at2s))),
                second.trueNs(at2s) + second.floorUs * 1e3, 20e3);
    second.each([&](uint64_t d, int64_t ns) { fit.add(placedAt + d, ns); });
    EXPECT_NEAR(fit.figures().driftPpm, 80, 0.5);
    const uint64_t at9s = second.device(9);
    EXPECT_NEAR(static_cast<double>(fit.map().hostNs(static_cast<double>(placedAt + at9s))),
                second.trueNs(at9s) + second.floorUs * 1e3, 10e3);
}

// --reconnect on a loaded host. The library stamps most reads late by up to a
// look and one every 200 ms as its bytes come. After the gap the host is busy:
// for most of the new run's first second every read comes late by a scheduler
// delay; its last reads only 130 µs late, and the first of the next second
// promptly. The least stamps of the two seconds are then 5 ms apart: a drift
// of their own from those two once tilted the line by 20,000 ppm, and put rows
// milliseconds before their samples were taken until the next prompt read.
// No row's host time is before its sample's by more than the scatter of the
// prompt stamps, nor after it by much more than their least delay.
TEST(ClockFit, ANewRunsFirstStampsDoNotTiltTheLine) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> late(300, 1000);
    const auto stamp = [](const Stamps &s, uint64_t d, double delayUs) {
        return static_cast<int64_t>(std::llround(s.trueNs(d) + delayUs * 1e3));
    };
    ClockFit fit(kTick);
    // The first run, 2.2 s: its fit gives the drift to the next.
    const Stamps first{.ppm = 80, .floorUs = 30};
    for (int k = 0; k < 440; ++k) {
        const uint64_t d = first.device(k * 5e-3);
        fit.add(d, stamp(first, d, k % 40 == 3 ? first.floorUs : late(rng)));
    }
    fit.newRun();
    // The next, placed on the rows' timeline after the gap: its device time
    // starts again, and so does the line.
    const uint64_t placed = first.device(3.0);
    const Stamps next{.ppm = 80, .floorUs = 30, .startNs = 4'000'000'000};
    double earliest = 0, latest = 0;  // µs from its sample's time
    int earliestAt = 0;
    for (int k = 0; k < 1000; ++k) {
        const double t = k * 5e-3;
        const uint64_t d = next.device(t);
        double delayUs = k % 40 == 0 ? next.floorUs : late(rng);
        if (t < 0.99)
            delayUs += 2000;
        else if (t < 1.0)
            delayUs = 130;
        fit.add(placed + d, stamp(next, d, delayUs));
        const double error =
            (static_cast<double>(fit.map().hostNs(static_cast<double>(placed + d))) -
             next.trueNs(d)) *
            1e-3;
        if (error < earliest) earliestAt = k * 5;
        earliest = std::min(earliest, error);
        if (t >= 1.0) latest = std::max(latest, error);  // from the first prompt stamp on
    }
    EXPECT_GT(earliest, -50) << "µs before its sample, at " << earliestAt << " ms into the run";
    EXPECT_LT(latest, 200);
}

TEST(ClockFit, OneStampGivesTheOffsetAtTheNominalRate) {
    ClockFit fit(kTick);
    EXPECT_TRUE(fit.empty());
    fit.add(1000, 5'000'000);
    const ClockMap map = fit.map();
    EXPECT_EQ(map.hostNs(1000), 5'000'000);
    EXPECT_EQ(map.hostNs(1100), 6'000'000);
    EXPECT_EQ(fit.figures().driftPpm, 0);
}

// A host reading the line on a timer stamps most reads late by up to a
// timer's period, and now and then one promptly. The line as it stands after
// every stamp (what each batch is written with) stays within the scatter of
// the prompt ones: a window that has just begun, with only late stamps so far,
// once tilted it by their delay.
TEST(ClockFit, LateStampsOfANewWindowDoNotTiltTheLine) {
    const Stamps s{.ppm = 80, .floorUs = 30};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> late(300, 1000);
    ClockFit fit(kTick);
    // One read each 5 ms, a prompt one each 100 ms but not the first of a window.
    for (int k = 0; k < 1000; ++k) {
        const uint64_t d = s.device(k * 5e-3);
        const double delayUs = k % 20 == 7 ? s.floorUs : late(rng);
        fit.add(d, static_cast<int64_t>(std::llround(s.trueNs(d) + delayUs * 1e3)));
        const double error = static_cast<double>(fit.map().hostNs(static_cast<double>(d))) -
                             (s.trueNs(d) + s.floorUs * 1e3);
        if (k < 7) continue;  // the line has had no prompt stamp yet
        ASSERT_LT(std::abs(error), 100e3) << "read " << k << ", at " << k * 5 << " ms";
    }
}

// Outputs of one batch write the same times; a later batch, with a line
// that learnt better meanwhile, never goes back before the last one; the wall
// clock follows the host's: a step forward shows, a step back holds the times.
TEST(HostClock, BatchesAreFrozenAndNeverGoBack) {
    HostClock clock(kTick);
    const int64_t wall = 1'700'000'000'000'000'000;
    clock.add({100'000, 2'000'000'000, wall + 2'000'000'000, 1});
    clock.add({100'000, 9'000'000'000, wall, 1});  // the same stamp again: ignored
    clock.beginBatch(99'000, 100'000);
    ASSERT_TRUE(clock.known());
    EXPECT_EQ(clock.monotonicNs(100'000), 2'000'000'000);
    EXPECT_EQ(clock.realtimeNs(100'000), wall + 2'000'000'000);
    EXPECT_EQ(clock.sinceStartNs(99'000), 0);
    // A stamp that says the samples came 1 ms earlier than the first one did,
    // and the wall clock set 60 s forward: a step up is taken once it has held
    // for several stamps (a read preempted between the two clocks looks like
    // one for a single stamp).
    clock.add({200'000, 2'999'000'000, wall + 2'999'000'000 + 60'000'000'000, 2});
    EXPECT_EQ(clock.monotonicNs(100'000), 2'000'000'000) << "frozen until the next batch";
    clock.beginBatch(100'000, 200'000);
    EXPECT_GE(clock.monotonicNs(100'000), 2'000'000'000);
    EXPECT_EQ(clock.monotonicNs(200'000), 2'999'000'000);
    EXPECT_EQ(clock.realtimeNs(200'000), wall + 2'999'000'000) << "one stamp is not a step";
    for (uint64_t k = 3; k < 10; ++k)
        clock.add({200'000 + k, 2'999'000'000 + 10'000 * static_cast<int64_t>(k),
                   wall + 2'999'000'000 + 10'000 * static_cast<int64_t>(k) + 60'000'000'000, k});
    clock.beginBatch(200'001, 200'010);
    EXPECT_EQ(clock.realtimeNs(200'010) - clock.monotonicNs(200'010), wall + 60'000'000'000)
        << "held for several stamps: a step";
    // Reading the two clocks one after the other makes their difference jitter:
    // that moves nothing, so a wall-clock column never goes back by it.
    clock.add({300'000, 3'998'000'000, wall + 3'998'000'000 + 60'000'000'000 - 40, 10});
    clock.beginBatch(200'011, 300'000);
    EXPECT_EQ(clock.realtimeNs(300'000) - clock.monotonicNs(300'000), wall + 60'000'000'000);
    // A late read, preempted between the two clocks, moves nothing either.
    clock.add({300'100, 3'999'000'000, wall + 3'999'000'000 + 60'000'000'000 + 500'000, 11});
    clock.beginBatch(300'001, 300'100);
    EXPECT_EQ(clock.realtimeNs(300'100) - clock.monotonicNs(300'100), wall + 60'000'000'000);
    // The wall clock set back 10 s: taken at once, but the column holds at the
    // last time written until the clock has passed it.
    const int64_t before = clock.realtimeNs(300'100);
    clock.add({300'200, 4'000'000'000, wall + 4'000'000'000 + 50'000'000'000, 12});
    clock.beginBatch(300'101, 300'200);
    EXPECT_EQ(clock.realtimeNs(300'200), before);
    // Times from before the batch (a statistics window's start) follow the line alone.
    EXPECT_NEAR(static_cast<double>(clock.monotonicNs(100'000) - clock.monotonicNs(0)), 999e6, 1e6);
}

// Stamps that come earlier and earlier (a host that was slow at first): each
// batch's line lies below the last batch's times, which never go back.
TEST(HostClock, TimesNeverGoBackWhileTheLineKeepsDropping) {
    HostClock clock(kTick);
    int64_t last = INT64_MIN;
    for (uint64_t k = 0; k < 20; ++k) {
        const uint64_t device = 100'000 + 10 * k;
        clock.add({device, 2'000'000'000 - static_cast<int64_t>(k) * 100'000, 0, k + 1});
        clock.beginBatch(static_cast<double>(device - 9), static_cast<double>(device));
        for (uint64_t d = device - 9; d <= device; ++d) {
            const int64_t ns = clock.monotonicNs(static_cast<double>(d));
            ASSERT_GE(ns, last) << "batch " << k << ", device time " << d;
            last = ns;
        }
    }
}

// The clocks of one recording count from its first sample, whichever device
// had it; a recording of its own (another clock, in the same process) from
// its own.
TEST(HostClock, SecondsCountFromTheFirstSampleOfTheirRecording) {
    const auto started = [](HostClock &clock, int64_t monoNs) {
        clock.add({100'000, monoNs, 0, 1});
        clock.beginBatch(100'000, 100'000);
    };
    const RecordingStart start = newRecordingStart();
    HostClock first(kTick, start);
    HostClock second(kTick, start);
    started(first, 2'000'000'000);
    started(second, 3'000'000'000);
    EXPECT_EQ(first.sinceStartNs(100'000), 0);
    EXPECT_EQ(second.sinceStartNs(100'000), 1'000'000'000);
    HostClock alone(kTick);
    started(alone, 7'000'000'000);
    EXPECT_EQ(alone.sinceStartNs(100'000), 0);
}

}  // namespace
}  // namespace record
