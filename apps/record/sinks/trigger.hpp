// A gate in front of a recording's outputs: nothing reaches them until the
// current crosses a level, then they get the stretch just before the crossing
// and everything after it.
//
// The trigger is a crossing, never a state: with Edge::Above it is the first
// pair whose current is > level after a pair whose current was <= level (a
// run that starts above the level must drop to it first); with Edge::Below the
// first pair < level after one >= level. Every pair counts, interpolated or a
// sample's own; the trigger time is that pair's device time T.
//
// At the trigger the downstream sinks get the kept pairs with times in
// [T - P, T), P = preSeconds / tick rounded to whole units, then the trigger
// pair and everything after it, marks and all, in order. Missing units before
// the trigger simply leave less to forward. The kept pairs live in a ring of
// the gate's own, of P pairs at 17 bytes each (two doubles and a mark):
// preSeconds / tick × 17 bytes, 1.7 MB for one second of 10 µs units; it is
// allocated at begin() and let go at the trigger.
//
// Limits counted from the trigger (--samples, --duration when a trigger is
// given) end the forwarding where a sample ends, as the recorder itself does:
//   samples  stops after the samples-th sample end from the trigger pair on
//            (the sample the trigger pair belongs to is the first);
//   seconds  covers the units [T, T + D), D = seconds / tick rounded to whole
//            units (at least one), and then the rest of the sample in
//            progress: it stops after the first sample end at or after
//            T + D - 1.
// Once a limit is reached done() is true and further batches are dropped; the
// recorder should then stop taking samples and call finish().
//
// begin() is forwarded at once, so every output knows the run (the tick, the
// host time of the start) from the outset; the trigger's own time is
// triggerTime(). When the trigger never came the downstream sinks get begin()
// and finish() and no batch, and write files with a header and no rows.
//
// A downstream sink that throws OutputError is failed: it gets nothing more,
// not even finish(), while the others still get every batch; write() and
// finish() throw the first OutputError they met after all the others have
// been served, and failed() names the sinks that failed. So the gate itself
// stays working after a throw, and a recorder that notes each output's fate
// keeps feeding the gate and reads failed(). The gate holds nothing that needs
// writing at the end: finish() only forwards, and a recorder that finishes
// its outputs one by one may do that instead of calling it.
//
// Use: build the downstream sinks, then the gate over pointers to them (it
// copies the pointers, not the sinks, which must outlive it), and drive the
// gate as the only sink of the run:
//
//     record::TriggerSettings t;  // above 50 µA, 0.1 s before it, 1000 samples after
//     t.edge = record::TriggerPlan::Edge::Above;
//     t.level = 50;
//     t.preSeconds = 0.1;
//     t.samples = 1000;
//     std::array<record::Sink *, 2> outs{&csv, &stats};
//     record::TriggerGate gate(t, outs);
//     gate.begin(info);
//     while (!gate.done() && ...) gate.write(batch);
//     gate.finish();
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "plan.hpp"  // TriggerPlan::Edge
#include "sink.hpp"

namespace record {

struct TriggerSettings {
    TriggerPlan::Edge edge = TriggerPlan::Edge::Above;
    double level = 0;                      // µA
    double preSeconds = 0;                 // device time kept from before the trigger
    std::optional<std::uint64_t> samples;  // samples to forward from the trigger on; >= 1
    std::optional<double> seconds;         // device seconds to forward from the trigger on; > 0
};

class TriggerGate : public Sink {
  public:
    // Throws std::invalid_argument for a level or times that are not numbers,
    // a negative preSeconds, or limits that are zero.
    TriggerGate(const TriggerSettings &settings, std::span<Sink *const> downstream);

    // Takes the tick, sets up the ring and forwards begin() at once.
    void begin(const RunInfo &info) override;
    // Watches for the trigger; forwards once it has come. Throws the first
    // OutputError of a downstream sink, after the others got the batch.
    void write(const Batch &batch) override;
    // Forwards finish() to every downstream sink that has not failed; throws
    // the first failure after all have been finished.
    void finish() override;
    // Forwarded once the trigger has come; before it, pairs kept from before
    // a gap are dropped, so that what is saved never spans one. Both throw as
    // finish() does.
    void lineLost() override;
    void resumed(const LineGap &gap) override;

    // The downstream sinks that threw OutputError, in the order they did.
    const std::vector<Sink *> &failed() const { return failed_; }

    bool triggered() const { return triggerTime_.has_value(); }
    // Device time of the trigger pair.
    std::optional<double> triggerTime() const { return triggerTime_; }
    // Sample ends forwarded from the trigger pair on (the kept pairs from
    // before it are not counted).
    std::uint64_t samplesSinceTrigger() const { return samples_; }
    // Device time of the last pair forwarded.
    std::optional<double> lastForwarded() const { return last_; }
    // A limit was reached: nothing more is forwarded.
    bool done() const { return done_; }
    // Pairs the ring keeps from before the trigger.
    std::size_t keptCapacity() const { return cap_; }

  private:
    void setUp();
    void keep(const Batch &batch, std::size_t i);
    void forwardKept(double from);
    void forwardLive(const Batch &batch, std::size_t from);
    void route(const Batch &batch);
    void forward(const Batch &batch);
    void toDownstream(const std::function<void(Sink &)> &call);
    bool failedAlready(const Sink *s) const;

    TriggerSettings settings_;
    std::vector<Sink *> downstream_;
    std::vector<Sink *> failed_;
    std::exception_ptr error_;  // the first OutputError of the current write()
    double tick_ = RunInfo{}.tick;
    bool setUp_ = false;
    bool armed_ = false;
    bool done_ = false;
    double preUnits_ = 0;
    double stopAt_ = 0;  // the seconds limit: the first sample end at or after this time
    std::optional<double> triggerTime_;
    std::optional<double> last_;
    std::uint64_t samples_ = 0;

    // The ring of kept pairs: cap_ slots, oldest at head_.
    std::vector<double> ringPairs_;
    std::vector<unsigned char> ringEnds_;
    std::size_t cap_ = 0;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace record
