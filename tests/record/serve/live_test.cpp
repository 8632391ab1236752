// The live chart's reduction of a stream into columns and the events that
// carry them.
#include "live.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pairs.hpp"

namespace {

using record::LiveColumn;
using record::LiveTrace;
using record::LiveView;
using record_test::Pairs;

// Feeds a trace at 100 kS/s (device time units of 10 µs), in batches of 1000
// pairs, with current(seconds) from `at`.
template <typename F>
void feed(LiveTrace &t, double fromSeconds, double seconds, F at) {
    Pairs b;
    const auto first = static_cast<long>(std::llround(fromSeconds * 1e5));
    const auto n = static_cast<long>(std::llround(seconds * 1e5));
    for (long i = 0; i < n; ++i) {
        const auto unit = static_cast<double>(first + i);
        b.add(unit, at(unit * 1e-5));
        if (b.size() == 1000 || i + 1 == n) {
            t.write(b.batch());
            b.clear();
        }
    }
}

// Ends the run as a session does while a page watches, the server's thread
// taking views meanwhile; whether a view begun before end() returned carried
// the final state and reason.
bool endSeenWatched(LiveTrace &t, record::DeviceState state, std::string_view reason) {
    using namespace std::chrono_literals;
    t.view(1, 1);  // the page is watching
    std::atomic<bool> returned{false};
    bool seen = false;
    std::jthread viewer([&] {
        while (!returned) {
            const bool before = !returned;
            const LiveView v = t.view(1, 1);
            seen |= before && v.state == state && v.ended == reason;
            std::this_thread::sleep_for(50ms);
        }
    });
    t.end(state, reason);
    returned = true;
    viewer.join();
    return seen;
}

// A 12 mA burst of 40 µs on a 3.2 µA floor shows in exactly one column, the
// one that covers it, whatever the window and the column count; the columns
// tile the window without overlap.
TEST(RecordLive, ShortBurstSurvivesEveryColumnCount) {
    LiveTrace t;
    t.begin({});
    const double burst = 27.12345;  // seconds
    feed(t, 0, 30, [&](double s) { return s >= burst && s < burst + 40e-6 ? 12000.0 : 3.2; });
    for (const double window : {1.0, 5.0, 10.0, 60.0, 600.0}) {
        for (const int columns : {1, 3, 7, 100, 999, 1000, 4000}) {
            SCOPED_TRACE(std::to_string(window) + " s in " + std::to_string(columns));
            const LiveView v = t.view(window, columns);
            ASSERT_FALSE(v.columns.empty());
            EXPECT_LE(v.columns.size(), static_cast<std::size_t>(columns));
            EXPECT_NEAR(v.columns.back().end, 30, 1e-9);
            EXPECT_GE(v.columns.front().start, 30 - window - 1e-9);
            int bursts = 0;
            for (std::size_t i = 0; i < v.columns.size(); ++i) {
                const LiveColumn &c = v.columns[i];
                EXPECT_LT(c.start, c.end);
                if (i > 0) {
                    EXPECT_GE(c.start, v.columns[i - 1].end - 1e-9);
                }
                EXPECT_FLOAT_EQ(c.min, 3.2f);
                if (c.max > 1000) {
                    ++bursts;
                    EXPECT_FLOAT_EQ(c.max, 12000.0f);
                    EXPECT_LE(c.start, burst);
                    EXPECT_GE(c.end, burst + 40e-6);
                    EXPECT_GT(c.mean, 3.2);
                } else {
                    EXPECT_FLOAT_EQ(c.max, 3.2f);
                    EXPECT_NEAR(c.mean, 3.2, 1e-9);
                }
            }
            EXPECT_EQ(bursts, window >= 30 - burst ? 1 : 0);
        }
    }
}

// Column means are the means of the pairs they cover; the recording's figures
// are the whole stream's; charge is current times time.
TEST(RecordLive, MeansAndFigures) {
    LiveTrace t;
    t.begin({});
    // 10 µA for a second, 30 µA the next, and so on, then -5 µA for the last.
    feed(t, 0, 4,
         [](double s) { return s < 3 ? (std::fmod(std::floor(s), 2) == 0 ? 10.0 : 30.0) : -5.0; });
    const LiveView whole = t.view(4, 4);
    ASSERT_EQ(whole.columns.size(), 4u);
    const double want[] = {10, 30, 10, -5};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(whole.columns[i].start, i, 1e-9);
        EXPECT_NEAR(whole.columns[i].end, i + 1, 1e-9);
        EXPECT_NEAR(whole.columns[i].mean, want[i], 1e-9);
    }
    // A column across a step: the mean weighs each side by its pairs.
    const LiveView halves = t.view(4, 5);  // 0.8 s columns
    ASSERT_EQ(halves.columns.size(), 5u);
    EXPECT_NEAR(halves.columns[1].mean, (0.2 * 10 + 0.6 * 30) / 0.8, 1e-6);
    EXPECT_FLOAT_EQ(halves.columns[1].min, 10.0f);
    EXPECT_FLOAT_EQ(halves.columns[1].max, 30.0f);

    EXPECT_EQ(whole.pairs, 400000u);
    EXPECT_NEAR(whole.mean, (10 + 30 + 10 - 5) / 4.0, 1e-9);
    EXPECT_DOUBLE_EQ(whole.min, -5);
    EXPECT_DOUBLE_EQ(whole.max, 30);
    EXPECT_NEAR(whole.charge, (10 + 30 + 10 - 5) * 1e-6, 1e-12);
}

// Ten minutes are kept and no more: older pairs leave the window, a jump in
// device time empties what it skips, and the states follow the run, the last
// one seen by a watching page before the run lets go.
TEST(RecordLive, BoundedSpanGapsAndStates) {
    LiveTrace t;
    EXPECT_EQ(t.view(10, 10).state, record::DeviceState::Connecting);
    EXPECT_TRUE(t.view(10, 10).columns.empty());
    record::RunInfo info;
    info.label = "bench A";
    info.tick = 1e-3;  // one unit a millisecond: 11 min in 660000 pairs
    t.begin(info);
    EXPECT_EQ(t.view(10, 10).state, record::DeviceState::Streaming);
    Pairs b;
    for (int i = 0; i < 660000; ++i) b.add(i, i < 60000 ? 99.0 : 1.0);  // the first minute high
    t.write(b.batch());
    LiveView v = t.view(600, 600);
    ASSERT_FALSE(v.columns.empty());
    EXPECT_GE(v.columns.front().start, 60 - 1e-9);
    for (const LiveColumn &c : v.columns) EXPECT_FLOAT_EQ(c.max, 1.0f);
    EXPECT_DOUBLE_EQ(v.max, 99);  // the recording's figures keep everything
    EXPECT_EQ(v.label, "bench A");

    // Twenty minutes later: only the new pair is in the window.
    const double later[] = {660000 + 1200000, 7};
    const unsigned char end[] = {1};
    t.write({later, end});
    v = t.view(600, 100);
    ASSERT_EQ(v.columns.size(), 1u);
    EXPECT_FLOAT_EQ(v.columns[0].max, 7.0f);

    // The server stops once the run ends: end() holds until the events have
    // taken how it ended.
    EXPECT_TRUE(t.view(1, 1).ended.empty());
    EXPECT_TRUE(endSeenWatched(t, record::DeviceState::Unplugged, "line_gone"));
    EXPECT_TRUE(endSeenWatched(t, record::DeviceState::Stopped, "duration"));
    EXPECT_TRUE(endSeenWatched(t, record::DeviceState::Failed, "stalled"));
    EXPECT_EQ(t.view(1, 1).state, record::DeviceState::Failed);

    // Out-of-range asks are clamped, never refused.
    EXPECT_LE(t.view(0.001, 100000).columns.size(), 1000u);
    EXPECT_FALSE(t.view(1e9, -3).columns.empty());
    EXPECT_FALSE(t.view(NAN, 10).columns.empty());
}

// The trace takes the clock fit's doubt of its tick into its view once the
// fit rests on enough windows, and drops it when the fit no longer doubts.
TEST(RecordLive, AWrongTickShowsInTheView) {
    LiveTrace t;
    record::RunInfo info;
    info.tick = 1e-4;
    t.begin(info);
    record::ClockFigures fit;
    fit.driftPpm = 9e6;
    fit.windows = 20;  // two seconds of the host's clock at ten windows a second
    t.clockFitted(fit);
    EXPECT_EQ(t.view(10, 100).tickWarning, "");
    fit.windows = 60;
    t.clockFitted(fit);
    EXPECT_NE(t.view(10, 100).tickWarning.find("give --tick 0.00001"), std::string::npos);
    fit.driftPpm = 50;
    t.clockFitted(fit);
    EXPECT_EQ(t.view(10, 100).tickWarning, "");
}

// One event: a single "data:" line of JSON, strings escaped, figures null
// before any pair, the link's own state before the stream.
TEST(RecordLive, EventFormat) {
    record::DeviceSnapshot d;
    d.port = "/dev/ttyACM0";
    d.firmware = "103";
    d.state = record::DeviceState::Starting;
    d.samples = 12;
    d.lost = 3;
    d.reconnections = 2;
    LiveView empty;
    empty.state = record::DeviceState::Connecting;
    LiveView full;
    full.label = "board \"7\"\non bench";
    full.state = record::DeviceState::Unplugged;
    full.ended = "line_gone";
    full.pairs = 2;
    full.mean = 1.5;
    full.min = -0.3;
    full.max = 12000;
    full.charge = 2.5e-5;
    full.tickWarning = "--tick 0.0001 does not fit";
    full.columns = {{0.5, 0.51, -0.3f, 3.2f, 1.25}, {0.51, 0.52, 3.2f, 12000, 6000}};
    const record::DeviceSnapshot devices[] = {d, d};
    const LiveView views[] = {empty, full};
    const std::string e = record::renderLiveEvent(devices, views, 10, 1000);
    ASSERT_TRUE(e.starts_with("data: {"));
    ASSERT_TRUE(e.ends_with("}\n\n"));
    EXPECT_EQ(e.find('\n'), e.size() - 2) << e;
    EXPECT_EQ(e,
              "data: {\"window\":10,\"columns\":1000,\"devices\":["
              "{\"label\":\"/dev/ttyACM0\",\"port\":\"/dev/ttyACM0\",\"firmware\":\"103\","
              "\"state\":\"starting\",\"ended\":null,\"samples\":12,\"lost\":3,"
              "\"reconnections\":2,\"tick_warning\":null,\"figures\":{\"mean_uA\":null,"
              "\"min_uA\":null,\"max_uA\":null,\"charge_C\":0},\"columns\":[]},"
              "{\"label\":\"board \\\"7\\\"\\u000aon bench\",\"port\":\"/dev/ttyACM0\","
              "\"firmware\":\"103\",\"state\":\"unplugged\",\"ended\":\"line_gone\","
              "\"samples\":12,\"lost\":3,\"reconnections\":2,"
              "\"tick_warning\":\"--tick 0.0001 does not fit\","
              "\"figures\":{\"mean_uA\":1.5,\"min_uA\":-0.3,\"max_uA\":12000,\"charge_C\":2.5e-05},"
              "\"columns\":[[0.5,0.51,-0.3,3.2,1.25],[0.51,0.52,3.2,12000,6000]]}]}\n\n");
}

}  // namespace
