/*
 * Plays a stored recording back as a Source, so that the recording loop can treat files like a
 * live instrument. The constructor reads the identity, gaps, counts and clock points of all files,
 * puts the parts in time order and turns the window's edges into device time. take() then hands
 * out pairs from a block that fill() loads, while advance() brings the status up to the same
 * moment. A stored gap shows as a lost line: take() returns an empty batch with lineGone set,
 * reconnect() has to be called, and the next batch carries the gap.
 */
#include "store_source.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "reader.hpp"

namespace record {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A store that cannot be read: a damaged one is status 6, one that is no
// store of ours (or of a newer format, or not there) is a bad --from.
Failure storeFailure(const store::StoreError &e) {
    const std::string message = std::string("--from ") + e.what();
    // The damaged store is a kind of StoreError, so it has to be picked out before the general
    // answer.
    if (dynamic_cast<const store::DamagedStore *>(&e) != nullptr) return Failure{"output", message};
    return Failure{"usage", message};
}

}  // namespace

// A part is open only while its blocks are read: a month of hourly parts would
// otherwise hold some 2000 descriptors (the file, its log and shared memory).
struct StoreSource::Part {
    std::string path;
    std::unique_ptr<store::StoreReader> reader;  // while it is read
    std::unique_ptr<store::BlockCursor> cursor;
    double first = 0, last = 0;
};

// Lists each instrument id once, sorted by id. When several files hold the same id, the port and
// tick come from the first of them. The list of files must not be empty, as the message below
// names its first entry.
std::vector<StoredDevice> storedDevices(const std::vector<std::string> &files) {
    std::vector<StoredDevice> out;
    try {
        for (const std::string &f : files) {
            store::StoreReader reader(f);
            for (const store::StoredInstrument &i : reader.instruments()) {
                const auto same = [&](const StoredDevice &d) { return d.id == i.info.id; };
                if (std::find_if(out.begin(), out.end(), same) == out.end())
                    out.push_back({i.info.id, i.info.port, i.info.tick});
            }
        }
    } catch (const store::StoreError &e) {
        throw storeFailure(e);
    }
    std::sort(out.begin(), out.end(),
              [](const StoredDevice &a, const StoredDevice &b) { return a.id < b.id; });
    if (out.empty())
        throw Failure{"usage", "--from " + files.front() +
                                   ": the store holds no instrument (the recording never "
                                   "started)"};
    return out;
}

StoreSource::StoreSource(const std::vector<std::string> &files, int id,
                         std::optional<WindowEdge> start, std::optional<WindowEdge> end)
    : id_(id) {
    bool described = false;
    try {
        for (const std::string &f : files) {
            auto part = std::make_unique<Part>();
            part->path = f;
            store::StoreReader reader(f);
            for (const store::StoredInstrument &i : reader.instruments()) {
                // The first file that holds the instrument describes it; the later ones add only
                // gaps, counts, clock points and pairs.
                if (i.info.id != id || described) continue;
                label_ = i.info.label;
                port_ = i.info.port;
                tty_ = i.info.tty;
                firmware_ = i.info.firmware;
                startedAt_ = i.info.startedAt;
                tick_ = i.info.tick;
                described = true;
            }
            for (const store::GapInfo &g : reader.gaps(id))
                gaps_.push_back({g.lastTime, g.nextTime, g.wentAt, g.backAt, g.seconds});
            for (const store::StoredCounts &c : reader.counts(id))
                counts_.push_back(
                    {c.time, StreamCounts{c.counts.samples, c.counts.lost, c.counts.discarded}});
            for (const store::ClockPoint &p : reader.clock(id)) {
                clockTimes_.push_back(p.time);
                // Clamped at 0 because a negative double cannot be converted to an unsigned
                // integer; clockTimes_ keeps the time as it was. The last field is filled in after
                // sorting.
                clock_.push_back(
                    {static_cast<uint64_t>(std::max(0.0, p.time)), p.monoNs, p.utcNs, 0});
            }
            if (!reader.closedCleanly())
                notes_.push_back(f +
                                 ": the recording did not end cleanly (killed, a power cut, or "
                                 "still being written); reading what it committed");
            const auto span = reader.span(id);
            // A file without pairs of this instrument has still given its gaps, counts and clock
            // points above; it is only left out of the parts to read.
            if (!span) continue;
            part->first = span->first;
            part->last = span->second;
            parts_.push_back(std::move(part));
        }
    } catch (const store::StoreError &e) {
        throw storeFailure(e);
    }
    if (!described)
        throw Failure{"usage", "--from: no instrument " + std::to_string(id) + " in " +
                                   files.front() + (files.size() > 1 ? " and the others" : "")};
    std::sort(parts_.begin(), parts_.end(),
              [](const auto &a, const auto &b) { return a->first < b->first; });
    // Sorted by start, so comparing neighbours is enough. Sharing one moment counts as overlap:
    // after a part from 0 to 99, one that starts at 99 is refused and one that starts at 100 is
    // taken.
    for (std::size_t i = 1; i < parts_.size(); ++i)
        if (parts_[i]->first <= parts_[i - 1]->last)
            throw Failure{"usage", "--from " + parts_[i - 1]->path + " and " + parts_[i]->path +
                                       " overlap in time: give the parts of one recording"};
    std::sort(gaps_.begin(), gaps_.end(),
              [](const LineGap &a, const LineGap &b) { return a.lastTime < b.lastTime; });
    // The clock's points in time order, each a stamp of its own.
    std::vector<std::size_t> order(clock_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return clockTimes_[a] < clockTimes_[b]; });
    std::vector<ClockStamp> stamps;
    std::vector<double> times;
    for (std::size_t i : order) {
        stamps.push_back(clock_[i]);
        // Numbers the stamps 1, 2, 3 in time order.
        stamps.back().count = stamps.size();
        times.push_back(clockTimes_[i]);
    }
    clock_ = std::move(stamps);
    clockTimes_ = std::move(times);

    // Must come after the sorting and the identity, since deviceTime() uses the first part, the
    // ordered clock and the tick. A missing edge leaves that side open.
    from_ = start ? deviceTime(*start) : -kInfinity;
    to_ = end ? deviceTime(*end) : kInfinity;
    // Equal edges are refused too, because the end itself is outside the window.
    if (start && end && !(from_ < to_))
        throw Failure{"usage", "--start is not before --end: the window holds nothing"};
    status_.state = DeviceState::Starting;
}

// Defined here, where Part is complete, as destroying the owned parts needs the whole type.
StoreSource::~StoreSource() = default;

double StoreSource::deviceTime(const WindowEdge &edge) const {
    const double first = parts_.empty() ? 0 : parts_.front()->first;
    // With a tick of 0.001 s, 90 s is 90000 ticks after the first pair.
    if (edge.sinceStart) return first + std::round(*edge.sinceStart / tick_);
    if (clock_.empty())
        throw Failure{"usage",
                      "--start/--end: the store has no clock fit to place a UTC time in; give a "
                      "duration from the recording's start instead (90s, 2h)"};
    // Between the two points around it, or on from the nearest two.
    std::size_t i = 1;
    while (i + 1 < clock_.size() && clock_[i].realNs < edge.utcNs) ++i;
    // One point gives no slope, so the nominal tick is used: with 0.001 s, an edge 2 s after the
    // point lies 2000 ticks on. It must return here, as the lines below read a second point.
    if (clock_.size() == 1)
        return clockTimes_[0] + static_cast<double>(edge.utcNs - clock_[0].realNs) * 1e-9 / tick_;
    // With points at tick 0 and tick 1000 one second apart, an edge 1.5 s after the first gives 0
    // + 1.5 * 1000 = 1500. An edge outside all the points is carried on from the two at that end.
    const double t0 = clockTimes_[i - 1], t1 = clockTimes_[i];
    const auto u0 = static_cast<double>(clock_[i - 1].realNs);
    const auto u1 = static_cast<double>(clock_[i].realNs);
    // Two points with the same UTC time would make the division below one by zero.
    if (u1 == u0) return t0;
    return std::round(t0 + (static_cast<double>(edge.utcNs) - u0) * (t1 - t0) / (u1 - u0));
}

// The next block with pairs in the window.
bool StoreSource::fill() {
    try {
        while (part_ < parts_.size()) {
            Part &p = *parts_[part_];
            if (!p.cursor) {
                p.reader = std::make_unique<store::StoreReader>(p.path);
                p.cursor = std::make_unique<store::BlockCursor>(*p.reader, id_, from_, to_);
            }
            if (!p.cursor->next(blockPairs_, blockEnds_)) {
                // The cursor goes before the reader it was made on.
                p.cursor.reset();
                p.reader.reset();
                ++part_;
                continue;
            }
            pairs_.clear();
            ends_.clear();
            for (std::size_t i = 0; i < blockEnds_.size(); ++i) {
                const double t = blockPairs_[2 * i];
                // The start is inside the window and the end is not: from 100 to 200 keeps a pair
                // at 100 and drops one at 200. A block left with none makes the loop go on to the
                // next.
                if (t < from_ || t >= to_) continue;
                pairs_.push_back(t);
                pairs_.push_back(blockPairs_[2 * i + 1]);
                ends_.push_back(blockEnds_[i]);
            }
            at_ = 0;
            if (!ends_.empty()) return true;
        }
    } catch (const store::StoreError &e) {
        throw storeFailure(e);
    }
    return false;
}

// An empty batch means either the end of the store or a gap, told apart by status_.lineGone.
// Loading a new block overwrites the vectors that the previous batch's spans point into, so a
// batch holds only until the next call.
Batch StoreSource::take(uint64_t maxSamples) {
    gapBefore_ = nullptr;
    if (at_ >= ends_.size() && (exhausted_ || !fill())) {
        exhausted_ = true;
        status_.waiting = 0;
        return {};
    }
    const double next = pairs_[2 * at_];
    while (gap_ < gaps_.size() && gaps_[gap_].nextTime <= next) {
        // A gap before the window's first pair is not the window's.
        if (status_.handedOut == 0 || gaps_[gap_].lastTime < from_) {
            ++gap_;
            continue;
        }
        // gap_ is not moved on here, so further calls give the same answer until reconnect() takes
        // the gap. For a gap whose nextTime is 800, this happens when the next pair is at 800 or
        // later.
        status_.lineGone = true;
        status_.waiting = 0;
        return {};
    }
    std::size_t j = at_;
    // Counts end marks, not pairs: with marks 0 1 0 1 1 and maxSamples 2 it stops after four
    // pairs. A block that runs out first gives a shorter batch.
    uint64_t samples = 0;
    while (j < ends_.size() && samples < maxSamples) samples += ends_[j++];
    // Each pair is two doubles but one mark: pairs 3 and 4 are doubles 6 to 9 and marks 3 and 4.
    const Batch batch{std::span<const double>(pairs_).subspan(2 * at_, 2 * (j - at_)),
                      std::span<const unsigned char>(ends_).subspan(at_, j - at_)};
    at_ = j;
    status_.handedOut += samples;
    // The time of the batch's last pair. This needs at least one pair taken, so maxSamples must
    // not be 0.
    advance(pairs_[2 * j - 2]);
    // Stays 1 after the last batch, because only a take that finds nothing sets exhausted_; one
    // more call then ends the stream.
    status_.waiting = ended() ? 0 : 1;
    if (armed_) {
        // Copied because gapBefore_ has to point at something that outlasts the reset of armed_.
        shown_ = *armed_;
        armed_.reset();
        gapBefore_ = &shown_;
    }
    return batch;
}

// Leaves the status at the last record not later than time: with counts at 10, 20 and 30 and time
// 25, those of 20 hold. Both positions only move forward, so nothing is gone through twice.
void StoreSource::advance(double time) {
    for (; count_ < counts_.size() && counts_[count_].first <= time; ++count_) {
        status_.lost = counts_[count_].second.lost;
        status_.discarded = counts_[count_].second.discarded;
    }
    for (; stamp_ < clock_.size() && clockTimes_[stamp_] <= time; ++stamp_)
        status_.stamp = clock_[stamp_];
}

// Nothing is waited for, so the deadline is not used. The gap is put aside for the next take(),
// and clearing lineGone lets the reading go on.
bool StoreSource::reconnect(std::optional<std::chrono::steady_clock::time_point>) {
    if (gap_ >= gaps_.size()) return false;
    armed_ = gaps_[gap_++];
    status_.lineGone = false;
    return true;
}

bool StoreSource::ended() const {
    return exhausted_ && at_ >= ends_.size();
}

}  // namespace record
