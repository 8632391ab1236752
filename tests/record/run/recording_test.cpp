// The recording loop against a made-up stream: what reaches the sinks, the
// limits, and how a run ends (a line that goes, a stall, a signal, an output
// that fails, no start reply); and --reconnect's source, with made-up
// instruments coming back.
#include "recording.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pairs.hpp"
#include "reconnect.hpp"
#include "signals.hpp"
#include "units.hpp"

namespace {

using namespace std::chrono_literals;
using record::Batch;
using record::DeviceState;
using record::Failure;
using record::Recording;
using record::RecordingLimits;
using record::RecordingTiming;
using record::StreamCounts;
using record::StreamStatus;

// A sample: its time and current, and how many pairs it gives (the last is its own).
struct Sample {
    double time;
    double current;
    int pairs = 1;
};

// Hands out samples queued by the test, a batch per take, as the library would:
// each sample's pairs end on its own; a take of fewer pairs than a sample has
// leaves the rest for rest().
class FakeSource : public record::Source {
  public:
    std::deque<std::vector<Sample>> reads;  // what arrives: one entry per wait
    bool goneAfterReads = false;            // the line goes once the reads are out
    record::ClockStamp lastArrival;         // the status's stamp once the line is gone
    bool startReply = true;
    uint64_t lostAt = 0;  // samples counted lost once this many were handed out (0: none)
    uint64_t lost = 0;
    int waits = 0;

    const std::string &label() const override { return label_; }
    void start() override {
        status_.state = startReply ? DeviceState::Streaming : DeviceState::Starting;
    }
    StreamStatus status() override { return status_; }
    void wait(int, std::chrono::milliseconds timeout) override {
        ++waits;
        if (!reads.empty()) {
            for (const Sample &s : reads.front()) waiting_.push_back(s);
            reads.pop_front();
        } else {
            if (goneAfterReads) {
                status_.lineGone = true;
                status_.stamp = lastArrival;
            }
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timeout, 1ms));
        }
        status_.waiting = waiting_.size();
    }
    Batch take(uint64_t maxSamples) override {
        pairs_.clear();
        full_ = false;
        uint64_t taken = 0;
        while (!waiting_.empty() && taken < maxSamples) {
            const Sample s = waiting_.front();
            waiting_.pop_front();
            ++taken;
            for (int k = s.pairs - 1; k >= 0; --k) pairs_.add(s.time - k, s.current, k == 0);
        }
        full_ = taken == maxSamples && !waiting_.empty();
        status_.handedOut += taken;
        if (lostAt != 0 && status_.handedOut >= lostAt) status_.lost = lost;
        status_.waiting = waiting_.size();
        return pairs_.batch();
    }
    Batch rest() override { return {}; }
    bool full() const override { return full_; }
    const StreamStatus &lastStatus() const override { return status_; }

  private:
    std::string label_ = "fake";
    StreamStatus status_;
    std::deque<Sample> waiting_;
    record_test::Pairs pairs_;
    bool full_ = false;
};

// Keeps what it is given.
struct Keep : record::Sink {
    std::vector<double> times;
    std::vector<double> currents;
    StreamCounts last;
    int failAfter = -1;  // throws OutputError at this write (from 0)
    int writes = 0;
    void write(const Batch &b) override {
        if (writes++ == failAfter) throw record::OutputError("cannot write kept: full", 28);
        for (std::size_t i = 0; i < b.size(); ++i) {
            times.push_back(b.time(i));
            currents.push_back(b.current(i));
        }
    }
    void counts(const StreamCounts &c) override { last = c; }
};

RecordingTiming quick() {
    RecordingTiming t;
    t.startTimeout = 100ms;
    t.stallTimeout = 100ms;
    t.waitSlice = 1ms;
    return t;
}

std::vector<Sample> run(double from, int n, double current = 5) {
    std::vector<Sample> out;
    for (int i = 0; i < n; ++i) out.push_back({from + i, current});
    return out;
}

struct Ended {
    std::optional<Failure> failure;
    bool signal = false;
};

Ended record(FakeSource &src, RecordingLimits limits, const std::vector<record::Sink *> &sinks) {
    Recording r(src, limits, sinks, nullptr, quick());
    EXPECT_TRUE(r.start());
    Ended e;
    e.failure = r.run();
    e.signal = r.stoppedBySignal();
    return e;
}

TEST(RecordingLoop, EverySinkGetsTheStreamUpToTheSampleLimit) {
    FakeSource src;
    src.reads = {run(0, 3), run(3, 4), run(7, 10)};
    Keep a, b;
    const Ended e = record(src, {std::nullopt, 9}, {&a, &b});
    EXPECT_FALSE(e.failure);
    const std::vector<double> want{0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(a.times, want);
    EXPECT_EQ(b.times, want);
    EXPECT_EQ(a.last.samples, 9u);
}

// A jump in the device time (samples lost in the library) is passed on as it
// came: nothing is made up for the gap, and the loss is counted.
TEST(RecordingLoop, AGapIsPassedOnAsItCameAndTheLossCounted) {
    FakeSource src;
    src.reads = {run(0, 2), {{10, 7, 3}, {11, 8}}};
    src.lostAt = 3;
    src.lost = 6;
    Keep k;
    const Ended e = record(src, {std::nullopt, 4}, {&k});
    EXPECT_FALSE(e.failure);
    EXPECT_EQ(k.times, (std::vector<double>{0, 1, 8, 9, 10, 11}));
    EXPECT_EQ(k.last.lost, 6u);
}

TEST(RecordingLoop, HowARunEnds) {
    struct Case {
        const char *name;
        bool gone, startReply, signal;
        int failAfter;
        const char *reason;  // nullptr: no failure
    };
    const Case cases[] = {
        {"the line goes after what it brought is taken", true, true, false, -1, "line_gone"},
        {"the stream stalls", false, true, false, -1, "stalled"},
        {"an output fails", false, true, false, 1, "output"},
        {"no start reply", false, false, false, -1, "no_start_reply"},
        {"a signal", false, true, true, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource src;
        src.reads = {run(0, 3), run(3, 3), run(6, 3)};
        src.goneAfterReads = c.gone;
        src.startReply = c.startReply;
        Keep failing, other;
        failing.failAfter = c.failAfter;
        Recording r(src, {}, {&failing, &other}, nullptr, quick());
        std::optional<Failure> failure;
        if (c.signal) record::stopSignal() = SIGINT;
        try {
            if (r.start() || c.signal) failure = r.run();
        } catch (const Failure &f) {
            failure = f;
        }
        record::stopSignal() = 0;
        if (c.reason == nullptr) {
            EXPECT_FALSE(failure);
            EXPECT_TRUE(r.stoppedBySignal());
            continue;
        }
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->reason, c.reason) << failure->message;
        EXPECT_EQ(failure->message.find('\n'), std::string::npos);
        EXPECT_TRUE(failure->message.starts_with("fake: ") ||
                    failure->message.starts_with("cannot write"))
            << failure->message;
        if (std::string(c.reason) == "line_gone" || std::string(c.reason) == "stalled") {
            EXPECT_EQ(other.times.size(), 9u) << "everything that came reached the sinks";
        }
        if (std::string(c.reason) == "output") {
            EXPECT_EQ(failing.times.size(), 3u) << "a failed sink gets nothing more";
            EXPECT_EQ(other.times.size(), 6u)
                << "the others get the batch it failed on, and the run ends there";
        }
    }
}

// What a sink hears of the line besides the pairs.
struct Watch : Keep {
    std::vector<std::string> heard;
    std::vector<record::LineGap> gaps;
    bool failAtGap = false;  // throws OutputError when the line goes
    void write(const Batch &b) override {
        if (b.size() > 0) heard.push_back("pairs");
        Keep::write(b);
    }
    void lineLost() override {
        heard.push_back("lost");
        if (failAtGap) throw record::OutputError("cannot write kept.sr: full", 28);
    }
    void resumed(const record::LineGap &g) override {
        heard.push_back("resumed");
        gaps.push_back(g);
    }
};

// An instrument that comes back: its samples, whether it answers the start,
// whether its line goes again once they are out.
struct Comeback {
    std::vector<Sample> samples;
    bool startReply = true;
    bool goneAgain = true;
};

// Records a first run and the instruments that come back, one per reopen, with
// a tick of `tick`; a reopen with none left gives up (a signal, unless
// `byDuration`, where it waits for the deadline).
struct Reconnects {
    std::vector<Comeback> comebacks;
    double tick = 1e-5;
    std::vector<bool> retries;  // the retry flag of each reopen
    std::vector<std::string> said;
    std::vector<std::chrono::steady_clock::time_point> reopenedAt;

    record::ReconnectingSource::Reopen reopen() {
        return [this](const std::function<bool()> &giveUp,
                      bool retry) -> std::unique_ptr<record::Source> {
            retries.push_back(retry);
            reopenedAt.push_back(std::chrono::steady_clock::now());
            if (retries.size() > comebacks.size()) {
                while (!giveUp()) {
                    if (!byDuration) record::stopSignal() = SIGTERM;
                    std::this_thread::yield();
                }
                return nullptr;
            }
            const Comeback &c = comebacks[retries.size() - 1];
            auto next = std::make_unique<FakeSource>();
            next->reads = {c.samples};
            next->startReply = c.startReply;
            next->goneAfterReads = c.goneAgain;
            return next;
        };
    }
    bool byDuration = false;
};

// The line goes twice; each instrument that comes back counts from 0 again.
// The pairs keep increasing, placed by the host clock since the first start,
// the sinks hear of each gap before its first pair, and the counts go on.
TEST(RecordingReconnect, EachNewRunIsPlacedByTheHostClockAndTheCountsGoOn) {
    Reconnects r;
    r.tick = 1e-9;  // a nanosecond a unit: any host time between the runs shows
    r.comebacks = {{run(0, 4)}, {run(0, 3), true, false}};
    FakeSource first;
    first.reads = {run(1000, 5)};
    first.goneAfterReads = true;
    record::ReconnectingSource src(
        first, r.reopen(), r.tick, [&](const std::string &t) { r.said.push_back(t); }, 50ms);
    Watch w;
    Recording rec(src, {std::nullopt, 12}, {&w}, nullptr, quick());
    const auto beforeStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(rec.start());
    const auto afterStart = std::chrono::steady_clock::now();
    const std::optional<Failure> f = rec.run();
    const auto afterRun = std::chrono::steady_clock::now();
    EXPECT_FALSE(f) << f->message;
    EXPECT_FALSE(rec.stoppedBySignal());

    ASSERT_EQ(w.times.size(), 12u);
    for (std::size_t i = 1; i < w.times.size(); ++i) EXPECT_LT(w.times[i - 1], w.times[i]) << i;
    EXPECT_EQ(w.last.samples, 12u);
    ASSERT_EQ(src.gaps().size(), 2u);
    EXPECT_EQ(w.gaps.size(), 2u);
    const auto units = [&](auto d) { return std::chrono::duration<double>(d).count() / r.tick; };
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const record::LineGap &g = src.gaps()[k];
        const std::size_t at = k == 0 ? 5 : 9;  // the first pair of the run after it
        EXPECT_EQ(g.lastTime, w.times[at - 1]);
        EXPECT_EQ(g.nextTime, w.times[at]);
        EXPECT_EQ(w.times[at + 1], w.times[at] + 1) << "the run's own steps are kept";
        // The first start was stamped between beforeStart and afterStart, the
        // run after the gap once the reopen was asked for.
        EXPECT_GE(g.nextTime, 1000 + std::floor(units(r.reopenedAt[k] - afterStart)));
        EXPECT_LE(g.nextTime, 1000 + std::ceil(units(afterRun - beforeStart)));
        EXPECT_FALSE(g.wentAt.empty());
        EXPECT_FALSE(g.backAt.empty());
        EXPECT_LE(g.wentAt, g.backAt);
        EXPECT_GE(g.seconds, 0);
        EXPECT_EQ(w.gaps[k].nextTime, g.nextTime);
    }
    EXPECT_EQ(w.heard, (std::vector<std::string>{"pairs", "lost", "resumed", "pairs", "lost",
                                                 "resumed", "pairs"}));
    EXPECT_EQ(r.retries, (std::vector<bool>{false, false}));
    ASSERT_EQ(r.said.size(), 4u);
    EXPECT_TRUE(
        r.said[0].starts_with("fake: the instrument hung up / was unplugged after 5 "
                              "samples; waiting for it to come back"))
        << r.said[0];
    EXPECT_TRUE(r.said[1].starts_with("fake: back after ")) << r.said[1];
}

// An instrument that comes back on a clock behind the host's is never placed
// before what was recorded; one that does not answer the start is let go and
// waited for again, with the retry flag.
TEST(RecordingReconnect, NeverBackwardsAndAStartWithoutReplyIsRetried) {
    Reconnects r;
    r.tick = 1e6;  // the host clock moves by no unit: only the last pair places the run
    r.comebacks = {{run(0, 2), false}, {run(0, 3), true, false}};
    FakeSource first;
    first.reads = {run(0, 4)};
    first.goneAfterReads = true;
    record::ReconnectingSource src(
        first, r.reopen(), r.tick, [&](const std::string &t) { r.said.push_back(t); }, 20ms);
    Keep k;
    Recording rec(src, {std::nullopt, 7}, {&k}, nullptr, quick());
    ASSERT_TRUE(rec.start());
    EXPECT_FALSE(rec.run());
    EXPECT_EQ(k.times, (std::vector<double>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(r.retries, (std::vector<bool>{false, true}));
    EXPECT_EQ(std::count_if(r.said.begin(), r.said.end(),
                            [](const std::string &t) {
                                return t.find("no answer to the start command") !=
                                       std::string::npos;
                            }),
              1);
    ASSERT_EQ(src.gaps().size(), 1u);
    EXPECT_EQ(src.gaps()[0].units(), 0);
}

// While it waits, a signal ends the recording cleanly (as SIGTERM from a
// service manager does), and so does the end of --duration; neither is a
// failure, and nothing comes after the gap.
TEST(RecordingReconnect, ASignalOrTheDurationEndsTheWait) {
    for (const bool byDuration : {false, true}) {
        SCOPED_TRACE(byDuration ? "duration" : "signal");
        Reconnects r;
        r.byDuration = byDuration;
        FakeSource first;
        first.reads = {run(0, 3)};
        first.goneAfterReads = true;
        record::ReconnectingSource src(first, r.reopen(), r.tick, [](const std::string &) {});
        Watch w;
        Recording rec(src, {byDuration ? std::optional<double>(0.05) : std::nullopt, std::nullopt},
                      {&w}, nullptr, quick());
        ASSERT_TRUE(rec.start());
        const std::optional<Failure> f = rec.run();
        record::stopSignal() = 0;
        EXPECT_FALSE(f) << f->message;
        EXPECT_EQ(rec.stoppedBySignal(), !byDuration);
        EXPECT_EQ(w.heard, (std::vector<std::string>{"pairs", "lost"}));
        EXPECT_EQ(w.times.size(), 3u);
        ASSERT_EQ(src.gaps().size(), 1u);
        EXPECT_EQ(src.gaps()[0].lastTime, 2);
        EXPECT_EQ(src.gaps()[0].backAt, "") << "it never came back";
    }
}

// An output that cannot take the gap ends the run when the line goes, before
// any wait; the other sinks still heard of it.
TEST(RecordingReconnect, AnOutputThatFailsAtTheGapEndsTheRunAtOnce) {
    Reconnects r;
    r.comebacks = {{run(0, 3)}};
    FakeSource first;
    first.reads = {run(0, 3)};
    first.goneAfterReads = true;
    record::ReconnectingSource src(first, r.reopen(), r.tick, [](const std::string &) {});
    Watch failing, other;
    failing.failAtGap = true;
    Recording rec(src, {}, {&failing, &other}, nullptr, quick());
    ASSERT_TRUE(rec.start());
    const std::optional<Failure> f = rec.run();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->reason, "output");
    EXPECT_TRUE(r.retries.empty()) << "no wait for the instrument";
    EXPECT_EQ(other.heard, (std::vector<std::string>{"pairs", "lost"}));
    EXPECT_EQ(rec.failed(), (std::vector<record::Sink *>{&failing}));
}

// A recording that is behind finds the line gone only once it has taken what
// came before: the gap starts at the arrival of the last samples, by the
// library's stamp, not when it was seen.
TEST(RecordingReconnect, AGapStartsWhenTheLastSamplesArrived) {
    Reconnects r;
    r.comebacks = {{run(0, 3)}};
    FakeSource first;
    first.reads = {run(0, 3)};
    first.goneAfterReads = true;
    const auto ns = [](auto t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    const auto arrived = std::chrono::system_clock::now() - 60s;
    first.lastArrival = {2, ns(std::chrono::steady_clock::now() - 60s), ns(arrived), 1};
    record::ReconnectingSource src(first, r.reopen(), r.tick, [](const std::string &) {});
    Watch w;
    Recording rec(src, {std::nullopt, 6}, {&w}, nullptr, quick());
    ASSERT_TRUE(rec.start());
    EXPECT_FALSE(rec.run());
    ASSERT_EQ(src.gaps().size(), 1u);
    EXPECT_EQ(src.gaps()[0].wentAt, record::formatUtc(arrived));
    EXPECT_GE(src.gaps()[0].seconds, 60);
    EXPECT_LT(src.gaps()[0].seconds, 90) << "a hang, or a gap from the wrong stamp";
}

}  // namespace
