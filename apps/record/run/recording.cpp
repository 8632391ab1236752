#include "recording.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "signals.hpp"
#include "trigger.hpp"

namespace record {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartPoll = 100us;  // the start reply's stamp is this close to it
constexpr int kBatchesPerLook = 8;  // batches taken between looks at the clock

std::string seconds(std::chrono::milliseconds t) {
    const auto ms = t.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

Recording::Recording(Source &source, RecordingLimits limits, std::vector<Sink *> sinks,
                     const TriggerGate *gate, RecordingTiming timing)
    : source_(source), limits_(limits), sinks_(std::move(sinks)), gate_(gate), timing_(timing) {}

bool Recording::start() {
    source_.start();
    startedAt_ = Clock::now();
    for (;;) {
        const StreamStatus s = source_.status();
        if (s.lineGone) throw Failure{"line_gone", lineGoneMessage(source_.label(), s, 0)};
        if (s.state == DeviceState::Streaming) return true;
        if (interrupted()) return false;
        if (Clock::now() - startedAt_ >= timing_.startTimeout)
            throw Failure{"no_start_reply",
                          source_.label() + ": no answer to the start command within " +
                              seconds(timing_.startTimeout) +
                              "; check the type and mode settings, or unplug and reconnect the "
                              "instrument"};
        std::this_thread::sleep_for(kStartPoll);
    }
}

std::optional<Failure> Recording::run() {
    std::optional<Failure> failure = loop();
    for (Batch rest = source_.rest(); rest.size() > 0; rest = source_.rest()) {
        const std::optional<Failure> f = deliver(rest);
        if (!failure) failure = f;
    }
    return failure;
}

std::optional<Failure> Recording::loop() {
    lastNewAt_ = Clock::now();
    for (;;) {
        if (interrupted()) {
            stoppedBySignal_ = true;
            return std::nullopt;
        }
        bool more = false;
        if (std::optional<Failure> f = drain(more)) return f;
        const auto now = Clock::now();
        if (limitReached(now)) return std::nullopt;
        if (!more && source_.ended()) return std::nullopt;
        // What the line brought before it went is all taken first.
        const StreamStatus &s = source_.lastStatus();
        if (s.lineGone && !more && s.waiting == 0) {
            if (!source_.reconnects())
                return Failure{"line_gone", lineGoneMessage(source_.label(), s, counts_.samples)};
            // An output that cannot take the gap (a sigrok archive that does
            // not reach the disk) ends the run now, not after the wait.
            if (std::optional<Failure> f = toSinks([](Sink &sink) { sink.lineLost(); })) return f;
            if (!reconnect()) return std::nullopt;
            continue;
        }
        if (auto f = streamFailure(now)) return f;
        if (!more)
            source_.wait(static_cast<int>(std::min<uint64_t>(
                             static_cast<uint64_t>(timing_.wakeSamples), left())),
                         timing_.waitSlice);
    }
}

// --reconnect: waits for the instrument to come back; false when the
// recording ends meanwhile, by a signal or the duration.
bool Recording::reconnect() {
    std::optional<Clock::time_point> deadline;
    if (limits_.duration && firstAt_ && gate_ == nullptr)
        deadline = *firstAt_ + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(*limits_.duration));
    if (!source_.reconnect(deadline)) {
        stoppedBySignal_ = interrupted();
        return false;
    }
    lastNewAt_ = Clock::now();
    return true;
}

// Takes what waits, up to kBatchesPerLook batches; more: more may wait.
std::optional<Failure> Recording::drain(bool &more) {
    more = false;
    for (int i = 0; i < kBatchesPerLook; ++i) {
        if (left() == 0) return std::nullopt;
        const Batch batch = source_.take(left());
        const StreamStatus &s = source_.lastStatus();
        counts_ = {s.handedOut, s.lost, s.discarded};
        for (Sink *sink : sinks_) sink->counts(counts_);
        if (batch.size() == 0) return std::nullopt;
        lastNewAt_ = Clock::now();
        if (!firstAt_) firstAt_ = lastNewAt_;
        if (const LineGap *gap = source_.gapBefore())
            if (std::optional<Failure> f = resume(*gap)) return f;
        if (std::optional<Failure> f = deliver(batch)) return f;
        if (gate_ != nullptr && gate_->done()) return std::nullopt;
        if (!source_.full()) return std::nullopt;  // the batch took everything that waited
    }
    more = true;
    return std::nullopt;
}

std::optional<Failure> Recording::deliver(const Batch &batch) {
    if (clock_ != nullptr && batch.size() > 0) {
        // The status read with the take holds the stamp of the batch's last read, or a later one.
        clock_->add(source_.lastStatus().stamp);
        clock_->beginBatch(batch.time(0), batch.time(batch.size() - 1));
    }
    return toSinks([&](Sink &sink) { sink.write(batch); });
}

std::optional<Failure> Recording::resume(const LineGap &gap) {
    return toSinks([&](Sink &sink) { sink.resumed(gap); });
}

// Calls every sink still working; the first that fails ends the run, the
// others are still called.
std::optional<Failure> Recording::toSinks(const std::function<void(Sink &)> &call) {
    std::optional<Failure> failure;
    for (Sink *sink : sinks_) {
        if (std::find(failed_.begin(), failed_.end(), sink) != failed_.end()) continue;
        try {
            call(*sink);
        } catch (const OutputError &e) {
            // The trigger gate stays working after one of its outputs failed,
            // and names that one itself.
            if (sink != gate_) failed_.push_back(sink);
            if (!failure) failure = outputFailure(e);
        }
    }
    return failure;
}

// Samples the --samples limit still allows.
uint64_t Recording::left() const {
    if (!limits_.samples || gate_ != nullptr) return std::numeric_limits<uint64_t>::max();
    return counts_.samples < *limits_.samples ? *limits_.samples - counts_.samples : 0;
}

double Recording::elapsed(Clock::time_point now) const {
    return firstAt_ ? std::chrono::duration<double>(now - *firstAt_).count() : 0;
}

bool Recording::limitReached(Clock::time_point now) const {
    if (gate_ != nullptr) return gate_->done();
    return left() == 0 || (limits_.duration && firstAt_ && elapsed(now) >= *limits_.duration);
}

std::optional<Failure> Recording::streamFailure(Clock::time_point now) const {
    if (!firstAt_ && now - startedAt_ >= timing_.startTimeout)
        return Failure{"no_samples", source_.label() + ": started, but no samples arrived within " +
                                         seconds(timing_.startTimeout) +
                                         "; unplug and reconnect the instrument"};
    if (firstAt_ && now - lastNewAt_ >= timing_.stallTimeout)
        return Failure{"stalled", source_.label() + ": no new samples for " +
                                      seconds(timing_.stallTimeout) + " after " +
                                      std::to_string(counts_.samples) +
                                      "; the instrument stopped sending or was unplugged"};
    return std::nullopt;
}

}  // namespace record
