/*
 * Keeps a bounded recent history of a current stream and renders it as server-sent events for a
 * live chart. write sorts each value into time buckets at three widths, each held in a ring, and
 * updates totals for the whole run. view picks the ring that suits the requested column width and
 * merges its buckets into columns, and renderLiveEvent joins such views with the device snapshots
 * as one JSON event. begin supplies the tick that turns device time into seconds, so it belongs
 * before write. One mutex guards the state these methods share.
 */
#include "record_live.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace record {

namespace {

// Bucket widths in seconds, finest first: view keeps the last one that fits, and clampView takes
// the first as the finest resolution.
constexpr double kWidths[] = {1e-3, 1e-2, 1e-1};
// A column spans at least this many buckets of the level drawn, so that where
// a column's edge cuts a bucket matters little.
constexpr double kBucketsPerColumn = 8;

template <typename Number>
void appendNumber(std::string &out, Number v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

void appendString(std::string &out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

}  // namespace

namespace {
// The remainder of a negative k is negative in C++, so size is added before the second one: k = -1
// with size 5 gives slot 4.
std::size_t slot(int64_t k, int64_t size) {
    return static_cast<std::size_t>(((k % size) + size) % size);
}
}  // namespace

void LiveTrace::Level::add(int64_t k, double v) {
    const auto size = static_cast<int64_t>(ring.size());
    if (!any || k > newest) {
        // Buckets skipped over (a gap in device time) and the new one start empty.
        const int64_t from = any ? std::max(newest + 1, k - size + 1) : k;
        for (int64_t j = from; j <= k; ++j) ring[slot(j, size)] = {0, 0, 0, 0};
        newest = k;
        any = true;
    } else if (k <= newest - size) {
        return;  // older than the ring holds
    }
    Bucket &b = ring[slot(k, size)];
    const auto f = static_cast<float>(v);
    // The first value sets both extremes; comparing it with the cleared zeros would give a false
    // minimum or maximum.
    if (b.count == 0) {
        b.min = b.max = f;
    } else {
        b.min = std::min(b.min, f);
        b.max = std::max(b.max, f);
    }
    b.sum += v;
    ++b.count;
}

const LiveTrace::Bucket *LiveTrace::Level::at(int64_t k) const {
    const auto size = static_cast<int64_t>(ring.size());
    // The range check comes first because a slot outside it belongs to another bucket number. A
    // gap and a bucket out of range both come back as null.
    if (!any || k > newest || k <= newest - size) return nullptr;
    const Bucket &b = ring[slot(k, size)];
    return b.count > 0 ? &b : nullptr;
}

LiveTrace::LiveTrace() {
    for (const double w : kWidths) {
        Level l;
        l.width = w;
        // A whole number, unlike the width itself, is exact in binary. Dividing by it gives 3 / 10
        // = 0.3, where 3 * 0.1 would print as 0.30000000000000004.
        l.perSecond = std::round(1 / w);
        l.ring.resize(static_cast<std::size_t>(std::llround(kSpanSeconds / w)) + 1);
        levels_.push_back(std::move(l));
    }
}

void LiveTrace::begin(const RunInfo &info) {
    const std::lock_guard<std::mutex> g(lock_);
    tick_ = info.tick;
    label_ = info.label;
    state_ = "streaming";
}

void LiveTrace::write(const Batch &batch) {
    // Held for the whole batch, so a view sees all of it or none.
    const std::lock_guard<std::mutex> g(lock_);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const double t = batch.time(i) * tick_;
        const double v = batch.current(i);
        // floor, not the cast alone, so that times below zero go to the bucket beneath and do not
        // share bucket 0.
        for (Level &l : levels_) l.add(static_cast<int64_t>(std::floor(t * l.perSecond)), v);
        if (pairs_ == 0) {
            min_ = max_ = v;
        } else {
            min_ = std::min(min_, v);
            max_ = std::max(max_, v);
        }
        sum_ += v;
        ++pairs_;
    }
}

void LiveTrace::ended(std::string_view reason) {
    const std::lock_guard<std::mutex> g(lock_);
    state_ = reason.empty() ? "stopped" : reason == "line_gone" ? "unplugged" : "failed";
}

void LiveTrace::clampView(double &window, int &columns) {
    window = std::clamp(std::isfinite(window) ? window : 10.0, kMinWindow, kMaxWindow);
    columns = std::clamp(columns, 1, kMaxColumns);
    // No more columns than finest buckets in the window: 0.5 s allows 500. The small addend keeps
    // a quotient that lands just under a whole number from losing a column.
    columns = std::min(columns, static_cast<int>(std::floor(window / kWidths[0] + 1e-9)));
}

LiveView LiveTrace::view(double window, int columns) {
    clampView(window, columns);
    const double columnWidth = window / columns;
    // The coarsest level whose buckets are still small beside a column.
    std::size_t pick = 0;
    // A 60 s window in 600 columns has columns of 0.1 s: 8 buckets of 10 ms fit, 8 of 100 ms do
    // not, so the 10 ms level is taken. When none fits, the finest stays chosen.
    for (std::size_t i = 0; i < std::size(kWidths); ++i)
        if (kWidths[i] * kBucketsPerColumn <= columnWidth + 1e-12) pick = i;

    LiveView out;
    const std::lock_guard<std::mutex> g(lock_);
    out.label = label_;
    out.state = state_;
    out.pairs = pairs_;
    if (pairs_ > 0) {
        out.mean = sum_ / static_cast<double>(pairs_);
        out.min = min_;
        out.max = max_;
        // Each pair counts as lasting one tick, and 1e-6 turns µA·s into coulombs: a sum of 500000
        // µA at a 10 µs tick is 5e-6 C.
        out.charge = sum_ * tick_ * 1e-6;
    }
    const Level &l = levels_[pick];
    if (!l.any) return out;
    const int64_t perWindow = std::llround(window / l.width);
    // The window ends at the newest bucket, not at the present time. Early in a run first can be
    // negative; at returns null for buckets that were never filled.
    const int64_t first = l.newest - perWindow + 1;
    const double start = static_cast<double>(first) * l.width;
    // Each bucket goes whole to the column its start falls in.
    struct Acc {
        int64_t from = 0, to = 0;
        float min = 0, max = 0;
        double sum = 0;
        uint64_t count = 0;
    };
    std::vector<Acc> acc(static_cast<std::size_t>(columns));
    for (int64_t k = first; k <= l.newest; ++k) {
        const Bucket *b = l.at(k);
        if (b == nullptr) continue;
        const double at = (static_cast<double>(k) * l.width - start) / columnWidth;
        // The addend keeps a bucket that starts on a column's edge from slipping into the column
        // before through rounding, and the clamp keeps the index inside acc.
        const auto c =
            std::clamp<int64_t>(static_cast<int64_t>(std::floor(at + 1e-9)), 0, columns - 1);
        Acc &a = acc[static_cast<std::size_t>(c)];
        if (a.count == 0) {
            a.from = k;
            a.min = b->min;
            a.max = b->max;
        } else {
            a.min = std::min(a.min, b->min);
            a.max = std::max(a.max, b->max);
        }
        // from and to follow the filled buckets, so a column's times show where data was found and
        // not its nominal edges.
        a.to = k;
        a.sum += b->sum;
        a.count += b->count;
    }
    for (const Acc &a : acc) {
        // Columns without data are left out, so a gap is not drawn as zero and the list may be
        // shorter than columns.
        if (a.count == 0) continue;
        // The end is the start of the bucket after the last: buckets 3 to 5 at 10 per second span
        // 0.3 to 0.6. The mean divides by the number of values, so fuller buckets weigh more.
        out.columns.push_back({static_cast<double>(a.from) / l.perSecond,
                               static_cast<double>(a.to + 1) / l.perSecond, a.min, a.max,
                               a.sum / static_cast<double>(a.count)});
    }
    return out;
}

// {"window":S,"columns":N,"devices":[{"label","port","firmware","state",
//   "samples","lost","figures":{"mean_uA","min_uA","max_uA","charge_C"},
//   "columns":[[start_s,end_s,min_uA,max_uA,mean_uA],...]}]}
std::string renderLiveEvent(std::span<const DeviceSnapshot> devices,
                            std::span<const LiveView> views, double window, int columns) {
    // The same clamping as in view, so the window and column count announced here match views made
    // from the same request.
    LiveTrace::clampView(window, columns);
    std::string out = "data: {\"window\":";
    appendNumber(out, window);
    out += ",\"columns\":" + std::to_string(columns) + ",\"devices\":[";
    // Devices and views are paired by index, and the shorter list sets how many are written.
    for (std::size_t i = 0; i < devices.size() && i < views.size(); ++i) {
        const DeviceSnapshot &d = devices[i];
        const LiveView &v = views[i];
        if (i > 0) out += ',';
        out += "{\"label\":";
        appendString(out, v.label.empty() ? d.port : v.label);
        out += ",\"port\":";
        appendString(out, d.port);
        out += ",\"firmware\":";
        appendString(out, d.firmware);
        out += ",\"state\":";
        // Before the stream starts the link's own state says more.
        appendString(out, v.state == "connecting" ? std::string(linkStateName(d.state)) : v.state);
        out += ",\"samples\":" + std::to_string(d.samples) + ",\"lost\":" + std::to_string(d.lost);
        out += ",\"figures\":{\"mean_uA\":";
        // NaN is written as null, so a device with no values yet differs from one that measured 0.
        appendNumber(out, v.pairs > 0 ? v.mean : std::numeric_limits<double>::quiet_NaN());
        out += ",\"min_uA\":";
        appendNumber(out, v.pairs > 0 ? v.min : std::numeric_limits<double>::quiet_NaN());
        out += ",\"max_uA\":";
        appendNumber(out, v.pairs > 0 ? v.max : std::numeric_limits<double>::quiet_NaN());
        out += ",\"charge_C\":";
        appendNumber(out, v.charge);
        out += "},\"columns\":[";
        for (std::size_t c = 0; c < v.columns.size(); ++c) {
            const LiveColumn &col = v.columns[c];
            if (c > 0) out += ',';
            out += '[';
            appendNumber(out, col.start);
            out += ',';
            appendNumber(out, col.end);
            out += ',';
            appendNumber(out, col.min);
            out += ',';
            appendNumber(out, col.max);
            out += ',';
            appendNumber(out, col.mean);
            out += ']';
        }
        out += "]}";
    }
    // The blank line is what ends a server-sent event; without it the browser would keep waiting
    // for more of the same one.
    out += "]}\n\n";
    return out;
}

}  // namespace record
