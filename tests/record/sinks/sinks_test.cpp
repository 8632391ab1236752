// The raw-sample CSV, the statistics rows, the trigger gate and the parts of
// --split, fed with batches made up here, split in several ways, and read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pairs.hpp"
#include "parts.hpp"
#include "raw.hpp"
#include "registry.hpp"
#include "scratch_dir.hpp"
#include "stats.hpp"
#include "trigger.hpp"

namespace {

namespace fs = std::filesystem;
using record::Batch;
using record::RunInfo;
using record::Sink;

// One point of a stream: a time in ticks, a current, and whether it is the last pair of its
// sample. The tests write vectors of these, Stream packs them into batches, run() drives a sink
// with them, and the result is read back from the sink's file or from a Capture. The defaulted
// comparison is exact on the doubles, so a forwarded pair has to match its source bit for bit.
struct Pair {
    double time;
    double uA;
    bool end;
    bool operator==(const Pair &) const = default;
};

// googletest finds this by argument-dependent lookup when a comparison of Pair vectors fails, so
// it has to stay in the same namespace as Pair.
std::ostream &operator<<(std::ostream &os, const Pair &p) {
    return os << "(" << p.time << ", " << p.uA << (p.end ? ", end)" : ")");
}

// A stream as the batches carry it.
struct Stream : record_test::Pairs {
    explicit Stream(const std::vector<Pair> &ps) {
        for (const Pair &p : ps) add(p.time, p.uA, p.end);
    }
};

// Every pair one unit on from the one before, from t0, each a sample's own.
std::vector<Pair> samples(double t0, const std::vector<double> &currents) {
    std::vector<Pair> out;
    for (double v : currents) out.push_back({t0++, v, true});
    return out;
}

// Feeds the stream to the sink in batches of `step` pairs (0: one batch),
// between begin() and finish().
void run(Sink &sink, const Stream &s, std::size_t step, double tick = 1e-5) {
    // Only the tick is set, the rest of RunInfo keeps its defaults. An empty stream leads to
    // begin() and finish() with no write() between them.
    RunInfo info;
    info.tick = tick;
    sink.begin(info);
    if (step == 0) step = std::max<std::size_t>(s.size(), 1);
    // The last batch may be shorter: ten pairs in steps of 3 arrive as 3, 3, 3 and 1.
    for (std::size_t i = 0; i < s.size(); i += step)
        sink.write(s.slice(i, std::min(s.size(), i + step)));
    sink.finish();
}

// With 0 the sink sees the stream whole. With 1 it has to carry all its state from one call to the
// next, and 2 and 3 put batch edges inside samples and windows: a four-unit window is cut after
// its third pair.
constexpr std::array<std::size_t, 4> kSplits{0, 1, 2, 3};

// googletest builds a new fixture object for each test, so each has its own dir_. Within one test
// the loops reuse a file name.
class SinkFiles : public ::testing::Test {
  protected:
    std::string path(const std::string &name) const { return dir_.file(name); }
    static std::string read(const std::string &p) { return record_test::slurp(p); }

    record_test::ScratchDir dir_{"record_sinks"};
};

// One stream and the exact text expected for it, which has to come out the same for every split in
// kSplits.
struct RawCase {
    const char *name;
    std::vector<Pair> pairs;
    const char *rows;  // after the header
};

class RawCsvSink : public SinkFiles {};

TEST_F(RawCsvSink, WritesExactlyTheSamplesOwnPairs) {
    // A row is expected only where the end flag is set: of the times 10 to 15 in the interpolated
    // case, just 10, 13 and 15 remain. The number case expects the shortest text that still reads
    // back exactly, without an exponent, so 1e-7 becomes 0.0000001.
    const RawCase cases[] = {
        {"no pairs", {}, ""},
        {"every pair a sample", samples(0, {1.5, -2, 0.1}), "0,1.5\n1,-2\n2,0.1\n"},
        {"interpolated pairs between samples",
         {{10, 1, true},
          {11, 1.25, false},
          {12, 1.5, false},
          {13, 1.75, true},
          {14, 1.5, false},
          {15, 1.25, true}},
         "10,1\n13,1.75\n15,1.25\n"},
        {"stream starting and ending inside a sample",
         {{3, 7, false}, {4, 8, true}, {5, 9, false}},
         "4,8\n"},
        {"no sample end at all", {{3, 7, false}, {4, 8, false}}, ""},
        {"exact number text",
         {{123456789012, 0.30000000000000004, true}, {123456789013, 1e-7, true}},
         "123456789012,0.30000000000000004\n123456789013,0.0000001\n"},
    };
    for (const RawCase &c : cases) {
        for (std::size_t step : kSplits) {
            SCOPED_TRACE(std::string(c.name) + ", batches of " + std::to_string(step));
            // The same file is written again for each case and split, so a sink that appended
            // instead of starting over would fail the comparison.
            const std::string p = path("raw.csv");
            record::RawCsvSink sink(p);
            run(sink, Stream(c.pairs), step);
            // The sink still exists at this point, so finish() has to have brought every byte to
            // the file; leaving that to the destructor would fail here. The header is expected
            // even when there are no rows.
            EXPECT_EQ(read(p), std::string("time,current_uA\n") + c.rows);
        }
    }
}

// One statistics row. start and end are times in ticks, with end exclusive, and charge is the sum
// of the window's currents times the tick in seconds.
struct Row {
    int64_t start, end;
    double mean, min, max, charge;
};

// Hands the first line back through header and turns each further line into a Row. A malformed
// line is reported but still yields a row, so the row count stays comparable.
std::vector<Row> parseStats(const std::string &text, std::string &header) {
    std::istringstream in(text);
    std::getline(in, header);
    std::vector<Row> rows;
    for (std::string line; std::getline(in, line);) {
        Row r{};
        char c[5];
        std::istringstream f(line);
        f >> r.start >> c[0] >> r.end >> c[1] >> r.mean >> c[2] >> r.min >> c[3] >> r.max >> c[4] >>
            r.charge;
        // Reading the sixth number has to succeed and also reach the end of the line, so a missing
        // column and trailing text both fail.
        EXPECT_TRUE(f && f.eof()) << line;
        rows.push_back(r);
    }
    return rows;
}

// The window length is given in seconds and the pairs' times in ticks, so a window spans seconds /
// tick units: 1 s at 0.25 s is 4.
struct StatsCase {
    const char *name;
    double tick;
    double seconds;
    std::vector<Pair> pairs;
    std::vector<Row> rows;
};

class StatsSink : public SinkFiles {};

TEST_F(StatsSink, RowsMatchTheWindowsWorkedOutByHand) {
    // A quarter-second tick: one-second windows are 4 units, and the charge
    // is exact in binary.
    const StatsCase cases[] = {
        {"no pairs", 0.25, 1, {}, {}},
        {"whole windows, then a partial last one",
         0.25,
         1,
         samples(0, {1, 2, 3, 6, 10, 10, 10, 10, 4, 8}),
         {{0, 4, 3, 1, 6, 3}, {4, 8, 10, 10, 10, 10}, {8, 10, 6, 4, 8, 3}}},
        {"last window exactly full",
         0.25,
         1,
         samples(0, {1, 1, 1, 1, 2, 2, 2, 2}),
         {{0, 4, 1, 1, 1, 1}, {4, 8, 2, 2, 2, 2}}},
        {"aligned to the first pair's time",
         0.25,
         1,
         samples(7, {4, 4, 4, 4, -4}),
         {{7, 11, 4, 4, 4, 4}, {11, 12, -4, -4, -4, -1}}},
        {"a gap inside a window counts only the pairs that came",
         0.25,
         1,
         {{0, 2, true}, {3, 4, true}, {4, 1, true}, {5, 1, true}, {6, 1, true}, {7, 1, true}},
         {{0, 4, 3, 2, 4, 1.5}, {4, 8, 1, 1, 1, 1}}},
        {"windows no pair falls in are skipped",
         0.25,
         1,
         {{0, 8, true}, {1, 8, true}, {13, 2, true}, {14, 6, true}},
         {{0, 4, 8, 8, 8, 4}, {12, 15, 4, 2, 6, 2}}},
        {"interpolated pairs count as much as samples' own",
         0.25,
         1,
         {{0, 1, true}, {1, 2, false}, {2, 3, false}, {3, 4, true}},
         {{0, 4, 2.5, 1, 4, 2.5}}},
        {"a window of 0.3 s at 0.1 s ticks is 3 units",
         0.1,
         0.3,
         samples(0, {1, 2, 3, 4, 5, 6, 7}),
         {{0, 3, 2, 1, 3, 0.6}, {3, 6, 5, 4, 6, 1.5}, {6, 7, 7, 7, 7, 0.7}}},
        {"the tick of the run: 10 µs units, 50 µs windows",
         1e-5,
         5e-5,
         samples(100, {10, 10, 10, 10, 10, 20, 20}),
         {{100, 105, 10, 10, 10, 5e-4}, {105, 107, 20, 20, 20, 4e-4}}},
    };
    for (const StatsCase &c : cases) {
        for (std::size_t step : kSplits) {
            SCOPED_TRACE(std::string(c.name) + ", batches of " + std::to_string(step));
            const std::string p = path("stats.csv");
            record::StatsSink sink(p, c.seconds);
            run(sink, Stream(c.pairs), step, c.tick);
            std::string header;
            const std::vector<Row> rows = parseStats(read(p), header);
            EXPECT_EQ(header, "start,end,mean_uA,min_uA,max_uA,charge_uC");
            // Fatal, because the loop below indexes c.rows with the same i.
            ASSERT_EQ(rows.size(), c.rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                SCOPED_TRACE("row " + std::to_string(i));
                const Row &got = rows[i];
                const Row &want = c.rows[i];
                EXPECT_EQ(got.start, want.start);
                EXPECT_EQ(got.end, want.end);
                // Mean and charge are computed, with ticks such as 0.1 that have no exact binary
                // form, so they may differ in the last bits. Minimum and maximum are currents
                // taken over as they are and compare exactly.
                EXPECT_DOUBLE_EQ(got.mean, want.mean);
                EXPECT_EQ(got.min, want.min);
                EXPECT_EQ(got.max, want.max);
                EXPECT_DOUBLE_EQ(got.charge, want.charge);
            }
        }
    }
}

// Keeps what reaches it.
struct Capture : Sink {
    int begins = 0;
    int finishes = 0;
    // Counts writes that arrive before the first begin(), which would break the order a sink
    // relies on.
    int writesBeforeBegin = 0;
    std::vector<Pair> pairs;
    void begin(const RunInfo &) override { ++begins; }
    // Appends the values pair by pair, so the result does not depend on how the pairs were divided
    // into batches, and nothing refers to the batch after the call.
    void write(const Batch &b) override {
        if (begins == 0) ++writesBeforeBegin;
        for (std::size_t i = 0; i < b.size(); ++i)
            pairs.push_back({b.time(i), b.current(i), b.sampleEnd(i)});
    }
    void finish() override { ++finishes; }
};

using Edge = record::TriggerPlan::Edge;

// Builds settings in one expression for the tables. With neither samples nor seconds given,
// forwarding runs to the end of the stream.
record::TriggerSettings trigger(Edge edge, double level, double pre,
                                std::optional<uint64_t> samples = {},
                                std::optional<double> seconds = {}) {
    record::TriggerSettings t;
    t.edge = edge;
    t.level = level;
    t.preSeconds = pre;
    t.samples = samples;
    t.seconds = seconds;
    return t;
}

struct TriggerCase {
    const char *name;
    record::TriggerSettings settings;
    std::vector<Pair> pairs;
    std::optional<double> triggerAt;  // none: never triggers
    double forwardFrom;               // first time forwarded
    std::optional<double> forwardTo;  // last time forwarded; none: the end
    // Sample ends forwarded from the trigger on; those in the kept stretch do not count.
    uint64_t samplesAfter;
};

// The pairs of `all` with times in [from, to].
std::vector<Pair> between(const std::vector<Pair> &all, double from, std::optional<double> to) {
    // Both ends are inclusive here, unlike the half-open stretches in the notes on the cases, so
    // forwardTo names the last pair itself.
    std::vector<Pair> out;
    for (const Pair &p : all)
        if (p.time >= from && (!to || p.time <= *to)) out.push_back(p);
    return out;
}

// Samples of three pairs each (two interpolated, then the sample's own),
// with the given currents per pair.
std::vector<Pair> threePairSamples(double t0, const std::vector<double> &currents) {
    // The end flags fall on indices 2, 5, 8 and so on, so a pair at index 4 lies inside the second
    // sample, which ends at 5.
    std::vector<Pair> out;
    for (std::size_t i = 0; i < currents.size(); ++i)
        out.push_back({t0 + static_cast<double>(i), currents[i], i % 3 == 2});
    return out;
}

TEST(TriggerGate, ForwardsTheKeptStretchAndEverythingAfterTheCrossing) {
    // tick 1 s: preSeconds are units.
    const std::vector<Pair> rise = samples(0, {0, 1, 2, 1, 2, 9, 3, 9, 0});
    const std::vector<Pair> fall = samples(0, {5, 6, 5, 1, 7, 0, 4});
    // Time jumps from 2 to 10, which tells a stretch kept by time from one kept by count: three
    // units before 11 hold only the pair at 10, whereas the last three pairs would bring in 1 and
    // 2 as well.
    const std::vector<Pair> gapped = {{0, 1, true},  {1, 1, true},  {2, 1, true},
                                      {10, 1, true}, {11, 9, true}, {12, 9, true}};
    // A trigger needs a crossing, so currents 8, 8, 3, 8 against level 4 trigger at time 3 and not
    // at 0. A limit never cuts a sample: with two samples from time 4, the ones ending at 5 and 8
    // count, and 8 is the last pair forwarded.
    const TriggerCase cases[] = {
        {"above, two units before", trigger(Edge::Above, 5, 2), rise, 5, 3, {}, 4},
        {"above, nothing kept", trigger(Edge::Above, 5, 0), rise, 5, 5, {}, 4},
        {"above, more kept than came", trigger(Edge::Above, 5, 100), rise, 5, 0, {}, 4},
        {"a level equal to the current is not above it",
         trigger(Edge::Above, 9, 1),
         rise,
         {},
         0,
         {},
         0},
        {"below", trigger(Edge::Below, 2, 1), fall, 3, 2, {}, 4},
        {"a run that starts above needs to drop first",
         trigger(Edge::Above, 4, 1),
         samples(0, {8, 8, 3, 8, 8}),
         3,
         2,
         {},
         2},
        {"a run that starts below needs to rise first",
         trigger(Edge::Below, 4, 1),
         samples(0, {1, 1, 6, 1}),
         3,
         2,
         {},
         1},
        {"never crosses", trigger(Edge::Above, 50, 3), rise, {}, 0, {}, 0},
        {"units missing before the trigger",
         trigger(Edge::Above, 5, 3),
         gapped,
         11,
         10,  // [8, 11): only 10 came
         {},
         2},
        {"an interpolated pair can trigger",
         trigger(Edge::Above, 5, 1),
         threePairSamples(0, {0, 0, 0, 3, 6, 9, 9, 9, 9}),
         4,
         3,
         {},
         2},
        {"samples counted from the trigger, the trigger's own sample first",
         trigger(Edge::Above, 5, 1, 2), threePairSamples(0, {0, 0, 0, 3, 6, 9, 9, 9, 9, 9, 9, 9}),
         4, 3, 8, 2},
        {"seconds from the trigger, ending where a sample ends", trigger(Edge::Above, 5, 0, {}, 2),
         threePairSamples(0, {0, 0, 0, 3, 6, 9, 9, 9, 9, 9, 9, 9}), 4, 4,
         5,  // [4, 6) and the rest of the sample at 5
         1},
        {"seconds from the trigger, to the end of the sample in progress",
         trigger(Edge::Above, 5, 0, {}, 3),
         threePairSamples(0, {0, 0, 0, 3, 6, 9, 9, 9, 9, 9, 9, 9}), 4, 4,
         8,  // [4, 7) and the sample that ends at 8
         2},
    };
    for (const TriggerCase &c : cases) {
        for (std::size_t step : kSplits) {
            SCOPED_TRACE(std::string(c.name) + ", batches of " + std::to_string(step));
            // Two outputs behind one gate, so that serving one is shown not to change what the
            // other gets.
            Capture a, b;
            std::array<Sink *, 2> outs{&a, &b};
            record::TriggerGate gate(c.settings, outs);
            run(gate, Stream(c.pairs), step, 1.0);
            EXPECT_EQ(gate.triggered(), c.triggerAt.has_value());
            // Compares two optionals, so a run that never triggers has to report no time at all
            // instead of some default value.
            EXPECT_EQ(gate.triggerTime(), c.triggerAt);
            EXPECT_EQ(gate.samplesSinceTrigger(), c.samplesAfter);
            // Only the cases with a limit set forwardTo. Without a limit the gate is not done even
            // after finish().
            EXPECT_EQ(gate.done(), c.forwardTo.has_value());
            const std::vector<Pair> want =
                c.triggerAt ? between(c.pairs, c.forwardFrom, c.forwardTo) : std::vector<Pair>{};
            for (const Capture *out : {&a, &b}) {
                EXPECT_EQ(out->pairs, want);
                // Expected also when the gate never opens, so that each output is still begun and
                // closed properly, once.
                EXPECT_EQ(out->begins, 1);
                EXPECT_EQ(out->writesBeforeBegin, 0);
                EXPECT_EQ(out->finishes, 1);
            }
        }
    }
}

TEST(TriggerGate, KeepsThePreStretchInSecondsOfTheRunsTick) {
    // 10 µs units: 50 µs before the trigger is 5 pairs, and the ring holds no more.
    const std::vector<Pair> pairs = samples(1000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 7});
    Capture out;
    std::array<Sink *, 1> outs{&out};
    // The trigger falls on the eleventh pair, time 1010, so the kept stretch starts at 1005.
    record::TriggerGate gate(trigger(Edge::Above, 5, 5e-5), outs);
    RunInfo info;
    info.tick = 1e-5;
    gate.begin(info);
    // Asked after begin(), which is what brings the tick: 5e-5 s over 1e-5 s gives 5 pairs.
    EXPECT_EQ(gate.keptCapacity(), 5u);
    gate.write(Stream(pairs).slice(0, pairs.size()));
    gate.finish();
    EXPECT_EQ(out.pairs, between(pairs, 1005, {}));
}

// Fails as a full disk would, at its first write or at finish().
struct Failing : Capture {
    // True to throw from every write(), false to throw from finish() only.
    bool atWrite;
    explicit Failing(bool w) : atWrite(w) {}
    void write(const Batch &b) override {
        // Recorded before the throw, so pairs and finishes also show the call that failed.
        Capture::write(b);
        if (atWrite) throw record::OutputError("cannot write x: No space left on device");
    }
    void finish() override {
        Capture::finish();
        if (!atWrite) throw record::OutputError("cannot write x: No space left on device");
    }
};

TEST(TriggerGate, AFailingOutputLeavesTheOthersServed) {
    // The trigger batch reaches the outputs in pieces (the ring's two ends,
    // then the live pairs): a failure in the first must not starve the rest.
    const std::vector<Pair> pairs = samples(0, {0, 0, 0, 0, 0, 9, 9, 9});
    // The trigger is the pair at 5 and three units are kept, so the outputs are due the pairs from
    // 2 on: 2 to 4 out of the ring, then 5 and 6 live, then 7 with the last batch.
    for (const bool atWrite : {true, false}) {
        SCOPED_TRACE(atWrite ? "fails at write" : "fails at finish");
        Failing bad(atWrite);
        Capture good;
        std::array<Sink *, 2> outs{&bad, &good};
        record::TriggerGate gate(trigger(Edge::Above, 5, 3), outs);
        const Stream s(pairs);
        RunInfo info;
        info.tick = 1;
        gate.begin(info);
        // The first batch fills the ring, the second wraps it and triggers,
        // the third comes after the failure.
        gate.write(s.slice(0, 4));
        if (atWrite) {
            // The error reaches the caller only after the good output has had the whole batch, as
            // the check of its pairs below shows.
            EXPECT_THROW(gate.write(s.slice(4, 7)), record::OutputError);
        } else {
            gate.write(s.slice(4, 7));
        }
        // Must not throw in either run: a failure is reported once, and the failed output is left
        // out from then on.
        gate.write(s.slice(7, s.size()));
        if (atWrite) {
            gate.finish();
        } else {
            EXPECT_THROW(gate.finish(), record::OutputError);
        }
        // The gate names the output that failed, whichever call it failed in, so a caller can tell
        // it from those still intact.
        EXPECT_EQ(gate.failed(), std::vector<Sink *>{&bad});
        EXPECT_EQ(good.pairs, between(pairs, 2, {}));
        EXPECT_EQ(good.finishes, 1);
        EXPECT_EQ(bad.finishes, atWrite ? 0 : 1);
        // Failed at its first write, the older end of the ring, it got nothing more.
        EXPECT_EQ(bad.pairs, atWrite ? between(pairs, 2, 3) : between(pairs, 2, {}));
    }
}

// The gate passes on begin() and finish() without any pairs, which leaves each file with its
// header alone.
TEST_F(SinkFiles, OutputsBehindAGateThatNeverOpensAreEmptyFiles) {
    const std::string raw = path("raw.csv");
    const std::string stats = path("stats.csv");
    record::RawCsvSink rawSink(raw);
    record::StatsSink statsSink(stats, 1);
    std::array<Sink *, 2> outs{&rawSink, &statsSink};
    record::TriggerGate gate(trigger(Edge::Above, 100, 1), outs);
    run(gate, Stream(samples(0, {1, 2, 3})), 0);
    EXPECT_EQ(read(raw), "time,current_uA\n");
    EXPECT_EQ(read(stats), "start,end,mean_uA,min_uA,max_uA,charge_uC\n");
}

// Lets one test body run over both file sinks. make is a factory because the file is opened on
// construction, and a test has to be able to catch what that throws.
struct FileSink {
    const char *name;
    std::function<std::unique_ptr<Sink>(const std::string &)> make;
    const char *fullHint;  // what a full disk's message tells the user to do
};

// Made through their rows of the registry, which hand them their options.
std::unique_ptr<Sink> fromRegistry(const char *kind, const std::string &p) {
    static const record::OutputSettings settings{.every = 1e-5};
    return record::findOutput(kind)->make({p, -1, settings});
}

const FileSink kFileSinks[] = {
    {"raw", [](const std::string &p) { return fromRegistry("raw", p); },
     "write elsewhere with --raw"},
    {"stats", [](const std::string &p) { return fromRegistry("stats", p); },
     "write elsewhere with --stats"},
};

TEST_F(SinkFiles, UnwritableNameFailsAtOnceNamingTheFile) {
    const std::string p = path("no-such-dir/out.csv");
    for (const FileSink &s : kFileSinks) {
        SCOPED_TRACE(s.name);
        try {
            // The constructor has to throw by itself, before begin() or any write. If it does not,
            // the next line records a failure and the loop still goes on to the other sink.
            s.make(p);
            ADD_FAILURE() << "no OutputError";
        } catch (const record::OutputError &e) {
            EXPECT_NE(std::string(e.what()).find(p), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
        }
    }
}

TEST(FileSinks, FullDiskShowsUpAtFinishAtTheLatest) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (const FileSink &s : kFileSinks) {
        SCOPED_TRACE(s.name);
        // Linux lets /dev/full be opened and fails writes to it with ENOSPC. Construction and
        // begin() stay outside the try block, so an error that early would fail the test.
        std::unique_ptr<Sink> sink = s.make("/dev/full");
        const Stream few(samples(0, {1, 2, 3}));
        sink->begin(RunInfo{});
        try {
            // Three rows may sit in a buffer without touching the device, so the error may come
            // from here or from finish(), but not later.
            sink->write(few.slice(0, few.size()));
            sink->finish();
            ADD_FAILURE() << "no OutputError";
        } catch (const record::OutputError &e) {
            EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("No space left"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(s.fullHint), std::string::npos) << e.what();
        }
    }
}

// The host clock of PartClock at `now` seconds.
record::PartClock::Now hostClock(const double &now) {
    // Captures the caller's variable by reference: the test moves the clock by changing it, and it
    // has to outlive the returned function. A named variable is needed, as a temporary would be
    // gone after the call.
    return [&now] {
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(now)));
    };
}

TEST(Parts, Names) {
    const struct {
        const char *given;
        const char *pattern;
        const char *third;
    } cases[] = {
        {"trace.csv", "trace-{part}.csv", "trace-0003.csv"},
        {"run/trace", "run/trace-{part}", "run/trace-0003"},
        {"run.d/.hidden", "run.d/.hidden-{part}", "run.d/.hidden-0003"},
        {"day-{part}/t{part}.sr", "day-{part}/t{part}.sr", "day-0003/t0003.sr"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(record::withPart(c.given), c.pattern);
        EXPECT_EQ(record::partName(c.pattern, 3), c.third);
    }
    // Four digits are a minimum width; a longer number is written in full.
    EXPECT_EQ(record::partName("t-{part}.csv", 12345), "t-12345.csv");
}

// The highest part beside a pattern: only names the pattern makes of a
// number (a spool of one too), never another file that looks like one.
TEST(Parts, HighestPartOnDisk) {
    record_test::ScratchDir dir{"record_parts"};
    const std::string pattern = dir.file("t-{part}.csv");
    EXPECT_FALSE(record::highestPart(pattern)) << "an empty folder";
    const struct {
        const char *file;  // made beside the pattern
        std::uint64_t highest;
    } cases[] = {
        {"t-0002.csv", 2},       {"t-0001.csv", 2},
        {"t-003.csv", 2},        {"t-00x4.csv", 2},
        {"u-0009.csv", 2},       {"t-0009.txt", 2},
        {"t-0005.csv.spool", 5}, {"t-12345.csv", 12345},
        {"xt-99999.csv", 12345}, {"t-99999999999999999999999.csv", 12345},
    };
    for (const auto &c : cases) {
        std::ofstream(dir.file(c.file)) << "x\n";
        const auto found = record::highestPart(pattern);
        ASSERT_TRUE(found) << c.file;
        EXPECT_EQ(found->number, c.highest) << c.file;
    }
    EXPECT_EQ(record::highestPart(pattern)->path, dir.file("t-12345.csv"));
    EXPECT_FALSE(record::highestPart(dir.file("t.csv"))) << "a name without {part}";
}

// Every output rolls over at the first sample end after the clock passed a
// boundary, so that the parts of one number hold the same pairs and, read one
// after the other, hold what a single file would: the full-rate and raw rows
// each once, and the statistics rows whole, a window that spans a boundary in
// the part in which it ends. Samples of several pairs straddle the batches,
// and one boundary passes during a batch without a sample end.
TEST_F(SinkFiles, PartsHoldWhatOneFileWouldEndingWhereASampleEnds) {
    std::vector<Pair> pairs;
    const int lengths[] = {3, 7, 2, 6, 1};
    // The bound is checked only between samples, so the last one is completed: the stream has 86
    // pairs, with times 0 to 85, and ends on a sample end.
    for (int k = 0; pairs.size() < 80; ++k)
        for (int i = lengths[k % 5]; i > 0; --i) {
            const auto t = static_cast<double>(pairs.size());
            pairs.push_back({t, 10 + t, i == 1});
        }
    const Stream stream(pairs);
    const std::size_t kBatch = 5;

    record::OutputSettings settings;
    settings.every = 4e-5;  // four units a window
    const char *kinds[] = {"csv", "raw", "stats"};
    double now = 0;  // host seconds
    record::PartClock clock(1.0, hostClock(now));
    std::vector<std::unique_ptr<record::PartedSink>> parted;
    std::vector<std::unique_ptr<Sink>> whole;
    // The clock is first in this list, so it has taken each batch before the parted sinks that
    // refer to it write the same one.
    std::vector<Sink *> sinks{&clock};
    for (const char *kind : kinds) {
        // Dereferenced unchecked, so each name in kinds has to be one the registry knows.
        const record::OutputKind &k = *record::findOutput(kind);
        parted.push_back(std::make_unique<record::PartedSink>(
            k, path(std::string(kind) + "-{part}.csv"), settings, clock));
        whole.push_back(k.make({path(std::string(kind) + ".csv"), -1, settings}));
        sinks.push_back(parted.back().get());
        sinks.push_back(whole.back().get());
    }
    RunInfo info;
    for (Sink *s : sinks) s->begin(info);
    for (std::size_t i = 0; i < stream.size(); i += kBatch) {
        for (Sink *s : sinks) s->write(stream.slice(i, std::min(stream.size(), i + kBatch)));
        // Advances after all sinks have had the batch, so they all see the same host time for it.
        now += 0.35;
    }
    for (Sink *s : sinks) s->finish();

    // Boundaries at 1.05, 2.1, 3.15, 4.2 and 5.25 s, in the batches from pairs
    // 15, 30, 45, 60 and 75 on; pairs 60 to 66 are one sample, so the fourth
    // part ends in the next batch.
    const std::vector<double> lastOfPart{17, 30, 47, 66, 75, 85};
    for (std::size_t k = 0; k < parted.size(); ++k) {
        SCOPED_TRACE(kinds[k]);
        const std::vector<record::PartNote> parts = parted[k]->parts();
        ASSERT_EQ(parts.size(), lastOfPart.size());
        const std::string whole = read(path(std::string(kinds[k]) + ".csv"));
        // Includes the newline, so that cutting it off a part leaves only whole rows.
        const std::string header = whole.substr(0, whole.find('\n') + 1);
        std::string joined = header;
        for (std::size_t n = 0; n < parts.size(); ++n) {
            EXPECT_EQ(parts[n].name,
                      path(std::string(kinds[k]) + "-000" + std::to_string(n + 1) + ".csv"));
            EXPECT_TRUE(parts[n].written);
            const std::string text = read(parts[n].name);
            ASSERT_TRUE(text.starts_with(header)) << text;
            joined += text.substr(header.size());
            if (k < 2) {  // the rows end with the part's last pair
                // The search starts before the final newline and so finds the one ahead of the
                // last row. For a text ending in "17,27" and a newline this yields that row, and
                // stod stops at the comma with 17. Statistics rows are left out because they begin
                // with the window's start.
                const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
                EXPECT_EQ(std::stod(last), lastOfPart[n]) << parts[n].name;
            }
        }
        EXPECT_EQ(joined, whole);
    }
}

// A part is finished beside the recording: with the first part's finish()
// parked, the rollover returns and the next part is written; an error of a
// part's finish() comes out of the next rollover or finish(), and the part is
// listed as not written.
struct ParkedFinish {
    // Static, because the sinks are made inside PartedSink and the test holds no pointer to them.
    // The counters are atomic since finish() may run on another thread than the checks.
    static inline std::promise<void> release;
    static inline std::atomic<int> finished{0};
    static inline std::atomic<int> failAt{0};  // the finish that throws, from 1; 0 none
};

class ParkedSink : public Sink {
  public:
    explicit ParkedSink(std::shared_future<void> gate) : gate_(std::move(gate)) {}
    void write(const Batch &) override { ++writes; }
    void finish() override {
        // Bounded, so that a rollover that waits for it fails the test instead of hanging it.
        gate_.wait_for(std::chrono::seconds(10));
        // Counts calls of finish() over all parts, starting at 1, so failAt = 0 matches none.
        if (++ParkedFinish::finished == ParkedFinish::failAt) throw record::OutputError("full");
    }
    int writes = 0;

  private:
    std::shared_future<void> gate_;
};

TEST(Parts, APartIsFinishedBesideTheRecording) {
    static std::shared_future<void> gate;
    for (const int failAt : {0, 1}) {
        SCOPED_TRACE(failAt);
        ParkedFinish::release = {};
        gate = ParkedFinish::release.get_future().share();
        ParkedFinish::finished = 0;
        ParkedFinish::failAt = failAt;
        const record::OutputKind kind{
            {"parked", 0, "FILE", ""},
            "",
            "a file name",
            "test",
            ".csv",
            false,
            false,
            true,
            false,
            false,
            {},
            nullptr,
            // NOLINTNEXTLINE(performance-unnecessary-value-param): the factory's signature
            [](const record::OutputTarget &, std::string) -> std::unique_ptr<Sink> {
                return std::make_unique<ParkedSink>(gate);
            }};
        double now = 0;
        record::PartClock clock(1.0, hostClock(now));
        record::OutputSettings settings;
        record::PartedSink parted(kind, "p-{part}", settings, clock);
        const Stream stream(samples(0, {1, 2, 3, 4}));
        for (std::size_t i = 0; i < 3; ++i) {
            clock.write(stream.slice(i, i + 1));
            parted.write(stream.slice(i, i + 1));
            now += 0.6;
        }
        EXPECT_EQ(ParkedFinish::finished, 0) << "the rollover waited for the part's finish";
        ParkedFinish::release.set_value();
        if (failAt == 0) {
            parted.finish();
        } else {
            EXPECT_THROW(parted.finish(), record::OutputError);
        }
        EXPECT_EQ(ParkedFinish::finished, 2);
        const std::vector<record::PartNote> parts = parted.parts();
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].name, "p-0001");
        EXPECT_EQ(parts[0].written, failAt != 1);
        EXPECT_TRUE(parts[1].written);
    }
}

}  // namespace
