// The consumer side of one device's run: takes the samples as fast as the
// instrument sends them, hands every batch to the sinks, and watches the
// limits, the line and the timeouts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "host_clock.hpp"
#include "sink.hpp"
#include "source.hpp"

namespace record {

class TriggerGate;

struct RecordingLimits {
    std::optional<double> duration;   // wall-clock seconds from the first sample
    std::optional<uint64_t> samples;  // instrument samples
};

struct RecordingTiming {
    std::chrono::milliseconds startTimeout{3000};  // for the start reply and the first sample
    std::chrono::milliseconds stallTimeout{3000};  // without a new sample during the recording
    // The recording sleeps in the library until this many samples wait (5.6 ms
    // at the line rate) or the slice ends, which bounds how late it sees
    // Ctrl-C and the duration.
    int wakeSamples = 64;
    std::chrono::milliseconds waitSlice{10};
};

class Recording {
  public:
    // gate: the trigger in front of the outputs (one of sinks), which then
    // keeps the limits.
    Recording(Source &source, RecordingLimits limits, std::vector<Sink *> sinks,
              const TriggerGate *gate, RecordingTiming timing = {});

    // Starts the stream and waits for the start reply; false when a signal
    // came first. Throws Failure.
    bool start();

    // Runs until a limit is reached, a signal arrives, an output fails or the
    // stream fails; the failure, if any. Whatever ends it, the last sample
    // taken is taken whole.
    std::optional<Failure> run();

    // Has the stamps of the stream fit into clock, which the outputs read,
    // before each batch reaches them.
    void keepClock(HostClock &clock) { clock_ = &clock; }

    const StreamCounts &counts() const { return counts_; }
    bool stoppedBySignal() const { return stoppedBySignal_; }
    // The sinks that failed; they get nothing more.
    const std::vector<Sink *> &failed() const { return failed_; }

  private:
    using Clock = std::chrono::steady_clock;

    std::optional<Failure> loop();
    std::optional<Failure> drain(bool &more);
    bool reconnect();
    std::optional<Failure> deliver(const Batch &batch);
    std::optional<Failure> resume(const LineGap &gap);
    std::optional<Failure> toSinks(const std::function<void(Sink &)> &call);
    uint64_t left() const;
    double elapsed(Clock::time_point now) const;
    bool limitReached(Clock::time_point now) const;
    std::optional<Failure> streamFailure(Clock::time_point now) const;

    Source &source_;
    RecordingLimits limits_;
    std::vector<Sink *> sinks_;
    const TriggerGate *gate_;
    RecordingTiming timing_;
    HostClock *clock_ = nullptr;
    std::vector<Sink *> failed_;
    StreamCounts counts_;
    Clock::time_point startedAt_;
    Clock::time_point lastNewAt_;
    std::optional<Clock::time_point> firstAt_;
    bool stoppedBySignal_ = false;
};

}  // namespace record
