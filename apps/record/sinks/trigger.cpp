/*
 * Holds back a run's batches until the current crosses the level, then passes them on to the
 * downstream sinks. write() hands each batch to route(), which looks for the crossing and saves
 * the latest pairs in a ring; at the crossing the ring is forwarded and freed, then the rest of
 * that batch follows. From then on batches go straight to forwardLive(), which also applies the
 * limits. Failures are gathered while the sinks are served and thrown once the others have had
 * their turn.
 */
#include "trigger.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

namespace record {

namespace {

// Seconds as whole device time units.
double units(double seconds, double tick) {
    // Rounding absorbs the error of the division: 0.1 s at a tick of 1e-5 is 10000 units even if
    // the quotient lands a hair beside it.
    return std::round(seconds / tick);
}

// A pair takes two doubles but one mark, so pairs 3 to 5 (end excluded) are doubles 6 to 9 and
// marks 3 and 4. The result only views the batch's memory.
Batch slice(const Batch &b, std::size_t from, std::size_t to) {
    return Batch{b.pairs.subspan(2 * from, 2 * (to - from)), b.ends.subspan(from, to - from)};
}

}  // namespace

TriggerGate::TriggerGate(const TriggerSettings &settings, std::span<Sink *const> downstream)
    : settings_(settings), downstream_(downstream.begin(), downstream.end()) {
    if (!std::isfinite(settings.level))
        throw std::invalid_argument("trigger level must be a number");
    // Written as a negated comparison so that NaN, which fails every comparison, is refused too.
    if (!(settings.preSeconds >= 0) || !std::isfinite(settings.preSeconds))
        throw std::invalid_argument("time before the trigger must be 0 or more seconds");
    if (settings.samples && *settings.samples == 0)
        throw std::invalid_argument("samples after the trigger must be 1 or more");
    if (settings.seconds && (!(*settings.seconds > 0) || !std::isfinite(*settings.seconds)))
        throw std::invalid_argument("time after the trigger must be more than 0 seconds");
}

void TriggerGate::begin(const RunInfo &info) {
    tick_ = info.tick;
    setUp();
    for (Sink *s : downstream_) s->begin(info);
}

void TriggerGate::setUp() {
    // write() calls this as well, so the ring is sized once whichever of the two comes first.
    if (setUp_) return;
    setUp_ = true;
    preUnits_ = units(settings_.preSeconds, tick_);
    cap_ = static_cast<std::size_t>(preUnits_);
    ringPairs_.assign(2 * cap_, 0.0);
    ringEnds_.assign(cap_, 0);
}

void TriggerGate::write(const Batch &batch) {
    if (done_) return;
    setUp();
    route(batch);
    // The exchange empties error_, or the next write() would throw the same failure again.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void TriggerGate::route(const Batch &batch) {
    std::size_t from = 0;
    if (!triggered()) {
        const bool above = settings_.edge == TriggerPlan::Edge::Above;
        const double level = settings_.level;
        const std::size_t n = batch.size();
        std::size_t i = 0;
        for (; i < n; ++i) {
            const double v = batch.current(i);
            // The trigger is tested before the pair can arm it. With Above and level 50, currents
            // 60, 50, 51 do nothing, arm, and trigger.
            if (armed_ && (above ? v > level : v < level)) break;
            if (above ? v <= level : v >= level) armed_ = true;
        }
        // Only the last cap_ pairs before the trigger can still be forwarded.
        for (std::size_t k = i - std::min(i, cap_); k < i; ++k) keep(batch, k);
        if (i == n) return;
        triggerTime_ = batch.time(i);
        if (settings_.seconds)
            stopAt_ = *triggerTime_ + std::max(1.0, units(*settings_.seconds, tick_)) - 1;
        // The kept pairs must go out before the live ones, to keep the times in order.
        forwardKept(*triggerTime_ - preUnits_);
        from = i;
    }
    forwardLive(batch, from);
}

// A full ring overwrites its oldest slot: with 3 slots and head_ 0, the new pair lands in slot 0
// and head_ moves to 1. cap_ must not be 0 here; route() ensures it by keeping at most cap_ pairs.
void TriggerGate::keep(const Batch &batch, std::size_t i) {
    std::size_t slot;
    if (count_ < cap_) {
        slot = (head_ + count_) % cap_;
        ++count_;
    } else {
        slot = head_;
        head_ = (head_ + 1) % cap_;
    }
    ringPairs_[2 * slot] = batch.time(i);
    ringPairs_[2 * slot + 1] = batch.current(i);
    ringEnds_[slot] = batch.ends[i];
}

void TriggerGate::forwardKept(double from) {
    std::size_t skip = 0;
    while (skip < count_ && ringPairs_[2 * ((head_ + skip) % cap_)] < from) ++skip;
    // The test on count_ avoids a modulo by zero when the ring has no slots.
    std::size_t start = count_ > 0 ? (head_ + skip) % cap_ : 0;
    std::size_t left = count_ - skip;
    const Batch ring{ringPairs_, ringEnds_};
    // Pairs that wrap round the end go out in two slices: 4 pairs from slot 3 of 4 are sent as 1,
    // then 3.
    while (left > 0) {
        const std::size_t n = std::min(left, cap_ - start);
        forward(slice(ring, start, start + n));
        last_ = ring.time(start + n - 1);
        left -= n;
        start = 0;
    }
    // Not needed again: let it go.
    std::vector<double>().swap(ringPairs_);
    std::vector<unsigned char>().swap(ringEnds_);
    cap_ = head_ = count_ = 0;
}

void TriggerGate::forwardLive(const Batch &batch, std::size_t from) {
    const std::size_t n = batch.size();
    std::size_t to = n;
    for (std::size_t i = from; i < n; ++i) {
        if (!batch.sampleEnd(i)) continue;
        ++samples_;
        // Limits are checked at sample ends only, and whichever is reached first stops the
        // forwarding, with that end included.
        if ((settings_.samples && samples_ >= *settings_.samples) ||
            (settings_.seconds && batch.time(i) >= stopAt_)) {
            to = i + 1;
            done_ = true;
            break;
        }
    }
    // Without this an empty batch would make to - 1 wrap round below.
    if (to == from) return;
    forward(slice(batch, from, to));
    last_ = batch.time(to - 1);
}

bool TriggerGate::failedAlready(const Sink *s) const {
    return std::find(failed_.begin(), failed_.end(), s) != failed_.end();
}

void TriggerGate::forward(const Batch &batch) {
    for (Sink *s : downstream_) {
        if (failedAlready(s)) continue;
        try {
            s->write(batch);
        } catch (const OutputError &) {
            failed_.push_back(s);
            if (!error_) error_ = std::current_exception();
        }
    }
}

void TriggerGate::finish() {
    toDownstream([](Sink &s) { s.finish(); });
}

void TriggerGate::lineLost() {
    if (triggered()) toDownstream([](Sink &s) { s.lineLost(); });
}

void TriggerGate::resumed(const LineGap &gap) {
    if (triggered())
        toDownstream([&](Sink &s) { s.resumed(gap); });
    else
        count_ = 0;
}

// Calls every downstream sink that has not failed; throws the first failure
// after all have been called.
void TriggerGate::toDownstream(const std::function<void(Sink &)> &call) {
    // The throw has to wait until the loop is over, or the sinks after the failed one would miss
    // the call.
    std::exception_ptr first;
    for (Sink *s : downstream_) {
        if (failedAlready(s)) continue;
        try {
            call(*s);
        } catch (const OutputError &) {
            failed_.push_back(s);
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace record
