/*
 * Turns a run's callbacks into calls on a shared store file, naming the instrument by the number
 * from its RunInfo. Batches and gaps are passed on at once, while counts and the closing state are
 * only noted, for a later write() or finish() to send. begin() has to succeed first: finish()
 * closes the instrument's part in the store only then, and otherwise just detaches. A StoreError
 * caught on the way is thrown again as OutputError with the option's text in front.
 */
#include "store.hpp"

#include <cstdio>
#include <utility>

#include "errors.hpp"
#include "writer.hpp"

namespace record {

namespace {

// What the instrument was sent, as the store's JSON.
std::string settingsJson(const RunSettings *run) {
    if (run == nullptr) return "{}";
    const DeviceSettings &d = run->settings;
    // An unset setting becomes a JSON null, which keeps it apart from one set to 0.
    const auto number = [](const std::optional<int> &v) {
        return v ? std::to_string(*v) : std::string("null");
    };
    std::string supply = "null";
    if (run->supply) {
        char text[32];
        // Seventeen significant digits are enough to read the same double back, and the longest
        // such number fits in the 32 bytes.
        std::snprintf(text, sizeof text, "%.17g", *run->supply);
        supply = text;
    }
    return "{\"type\": " + number(d.type) + ", \"mode\": " + number(d.mode) +
           ", \"voltage\": " + number(d.voltage) +
           ", \"power\": " + (d.power ? (*d.power ? "true" : "false") : "null") +
           ", \"noise_restrain\": " + std::to_string(d.noiseRestrain) +
           ", \"discharge\": " + (d.discharge ? "true" : "false") + ", \"supply\": " + supply + "}";
}

// The samples between two updates of the instrument's row.
constexpr std::uint64_t kCountsEvery = 4096;

}  // namespace

StoreSink::StoreSink(const OutputTarget &target, std::string option)
    : option_(std::move(option)), name_(target.name), clock_(target.clock), run_(target.run) {
    try {
        file_ = store::StoreFile::open(
            target.name, std::string("quelta-record ") + QUELTA_RECORD_VERSION,
            target.part > 0 ? std::optional<std::uint64_t>(target.part) : std::nullopt);
    } catch (const store::BusyStore &e) {
        throw Failure{"usage", option_ + " " + e.what()};
    } catch (const store::StoreError &e) {
        throw OutputError(option_ + " " + e.what());
    }
    // Reached only once open() has succeeded: a constructor that throws gets no destructor call,
    // so no detach() would follow.
    file_->attach();
}

StoreSink::~StoreSink() {
    if (!finished_) file_->detach();
}

void StoreSink::begin(const RunInfo &info) {
    info_ = info;
    store::InstrumentInfo i;
    i.id = info.number;
    i.port = info.shownPort;
    i.tty = info.port;
    i.label = info.label;
    i.firmware = info.firmware;
    if (!info.serial.empty()) i.serial = info.serial;
    i.tick = info.tick;
    i.settings = settingsJson(run_);
    i.startedAt = info.startedAt;
    try {
        file_->begin(i);
    } catch (const store::StoreError &e) {
        throw OutputError(option_ + " " + e.what());
    }
    // Set only after the store took the instrument, so that finish() after a failed begin()
    // detaches instead of closing a row.
    begun_ = true;
}

void StoreSink::write(const Batch &batch) {
    if (batch.size() == 0) return;
    try {
        file_->pairs(info_.number, batch.pairs, batch.ends);
        // The clock as the outputs read it, a point a second of device time.
        const double last = batch.time(batch.size() - 1);
        // The first batch after the clock is known gives a point at once; later ones wait a
        // second, which is 100000 units at a tick of 1e-5.
        if (clock_ != nullptr && clock_->known() &&
            (!clockAt_ || last - *clockAt_ >= 1.0 / info_.tick)) {
            file_->clock(info_.number, {last, clock_->realtimeNs(last), clock_->monotonicNs(last)});
            clockAt_ = last;
        }
        // A change in lost or discarded goes out with the next batch; samples alone wait, so after
        // 0 sent, 4095 stay back and 4096 go.
        if (counts_.lost != sent_.lost || counts_.discarded != sent_.discarded ||
            counts_.samples >= sent_.samples + kCountsEvery) {
            file_->counts(info_.number, {counts_.samples, counts_.lost, counts_.discarded});
            sent_ = counts_;
        }
    } catch (const store::StoreError &e) {
        throw OutputError(option_ + " " + e.what());
    }
}

void StoreSink::resumed(const LineGap &gap) {
    try {
        file_->gap(info_.number, {gap.lastTime, gap.nextTime, gap.wentAt, gap.backAt, gap.seconds});
    } catch (const store::StoreError &e) {
        throw OutputError(option_ + " " + e.what());
    }
}

void StoreSink::counts(const StreamCounts &c) {
    counts_ = c;
}

void StoreSink::end(DeviceState state, std::string_view reason) {
    state_ = std::string(stateName(state));
    reason_ = std::string(reason);
}

void StoreSink::finish() {
    if (finished_) return;
    // Set before the store is called, so that if it throws, neither a second finish() nor the
    // destructor touches the file again.
    finished_ = true;
    if (!begun_) {
        file_->detach();
        return;
    }
    try {
        // Sent without a test, since write() may have held back up to 4095 samples.
        file_->counts(info_.number, {counts_.samples, counts_.lost, counts_.discarded});
        file_->finish(info_.number, state_, reason_);
    } catch (const store::StoreError &e) {
        throw OutputError(option_ + " " + e.what());
    }
}

}  // namespace record
