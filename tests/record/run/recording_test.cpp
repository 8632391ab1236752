// The recording loop against a made-up stream: what reaches the sinks, the
// limits, and how a run ends (a line that goes, a stall, a signal, an output
// that fails, no start reply).
#include "recording.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signals.hpp"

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
            if (goneAfterReads) status_.lineGone = true;
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timeout, 1ms));
        }
        status_.waiting = waiting_.size();
    }
    Batch take(uint64_t maxSamples) override {
        pairs_.clear();
        ends_.clear();
        full_ = false;
        uint64_t taken = 0;
        while (!waiting_.empty() && taken < maxSamples) {
            const Sample s = waiting_.front();
            waiting_.pop_front();
            ++taken;
            for (int k = s.pairs - 1; k >= 0; --k) push(s.time - k, s.current, k == 0);
        }
        full_ = taken == maxSamples && !waiting_.empty();
        status_.handedOut += taken;
        if (lostAt != 0 && status_.handedOut >= lostAt) status_.lost = lost;
        status_.waiting = waiting_.size();
        return {pairs_, ends_};
    }
    Batch rest() override { return {}; }
    bool full() const override { return full_; }
    const StreamStatus &lastStatus() const override { return status_; }

  private:
    void push(double t, double v, bool end) {
        pairs_.push_back(t);
        pairs_.push_back(v);
        ends_.push_back(end ? 1 : 0);
    }
    std::string label_ = "fake";
    StreamStatus status_;
    std::deque<Sample> waiting_;
    std::vector<double> pairs_;
    std::vector<unsigned char> ends_;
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

Ended record(FakeSource &src, RecordingLimits limits, std::vector<record::Sink *> sinks) {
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

}  // namespace
