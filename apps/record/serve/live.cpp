/*
 * Reduces a device's stream into rings of buckets and draws any recent window from them. write()
 * puts each pair into every level and into the whole-stream totals; view() picks one level, merges
 * its buckets into columns and copies the state beside them; renderLiveEvent() turns such views
 * into one event. The session's calls and the viewers share the members under lock_. view() also
 * counts itself and wakes end(), which is how the session learns that its final state has been
 * taken.
 */
#include "live.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include "json.hpp"
#include "number.hpp"
#include "tick_check.hpp"

namespace record {

namespace {

constexpr double kWidths[] = {1e-3, 1e-2, 1e-1};
// A column spans at least this many buckets of the level drawn, so that where
// a column's edge cuts a bucket matters little.
constexpr double kBucketsPerColumn = 8;

}  // namespace

namespace {
// The remainder of a negative k is negative in C++, so size is added before the second one: k = -1
// with size 5 gives -1, then 4.
std::size_t slot(int64_t k, int64_t size) {
    return static_cast<std::size_t>(((k % size) + size) % size);
}
}  // namespace

// The ring holds buckets newest - size + 1 to newest. A k within that range that is not the newest
// still goes to its own bucket.
void LiveTrace::Level::add(int64_t k, double v) {
    const auto size = static_cast<int64_t>(ring.size());
    // At most size slots are cleared, however long the gap: with size 5, newest 10 and k 100, only
    // 96 to 100 are. Without the clearing, a slot would add new pairs to those of a bucket one or
    // more turns older.
    if (!any || k > newest) {
        // Buckets skipped over (a gap in device time) and the new one start empty.
        const int64_t from = any ? std::max(newest + 1, k - size + 1) : k;
        for (int64_t j = from; j <= k; ++j) ring[slot(j, size)] = {};
        newest = k;
        any = true;
    } else if (k <= newest - size) {
        return;  // older than the ring holds
    }
    ring[slot(k, size)].add(v);
}

const LiveTrace::Bucket *LiveTrace::Level::at(int64_t k) const {
    const auto size = static_cast<int64_t>(ring.size());
    // The range is tested first, because slot() maps an index outside it onto some other bucket's
    // place.
    if (!any || k > newest || k <= newest - size) return nullptr;
    const Bucket &b = ring[slot(k, size)];
    return b.count > 0 ? &b : nullptr;
}

LiveTrace::LiveTrace() {
    // The levels must stand in the order of kWidths, since view() uses one index for both. The
    // extra bucket makes the 1 ms ring 600001 long, one more than the longest window asks for.
    for (const double w : kWidths) {
        Level l;
        l.width = w;
        l.perSecond = std::round(1 / w);
        l.ring.resize(static_cast<std::size_t>(std::llround(kSpanSeconds / w)) + 1);
        levels_.push_back(std::move(l));
    }
}

void LiveTrace::begin(const RunInfo &info) {
    const std::lock_guard<std::mutex> g(lock_);
    tick_ = info.tick;
    label_ = info.label;
    state_ = DeviceState::Streaming;
}

void LiveTrace::write(const Batch &batch) {
    const std::lock_guard<std::mutex> g(lock_);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const double t = batch.time(i) * tick_;
        const double v = batch.current(i);
        // A pair at 1.2345 s goes to buckets 1234, 123 and 12 of the three levels. floor keeps
        // times below zero in buckets of full width, where a cast alone would round them towards
        // zero.
        for (Level &l : levels_) l.add(static_cast<int64_t>(std::floor(t * l.perSecond)), v);
        values_.add(v);
    }
}

void LiveTrace::end(DeviceState state, std::string_view reason) {
    std::unique_lock<std::mutex> g(lock_);
    state_ = state;
    ended_ = reason;
    const auto now = Clock::now();
    if (views_ == 0 || now - lastView_ > std::chrono::seconds(1)) return;
    // The state is already set and the lock still held, so any view counted after this one carries
    // the final state. The wait releases the lock, or view() could never get in.
    const uint64_t before = views_;
    if (!viewed_.wait_until(g, now + kEndWait, [&] { return views_ > before; })) return;
    // Views have to go on during the settling time, so the lock is given up. The time runs from
    // now, not from the view: after a view 450 ms in, there is no sleep left.
    g.unlock();
    std::this_thread::sleep_until(now + kEndSettle);
}

void LiveTrace::lineLost() {
    const std::lock_guard<std::mutex> g(lock_);
    state_ = DeviceState::Reconnecting;
}

void LiveTrace::resumed(const LineGap &) {
    const std::lock_guard<std::mutex> g(lock_);
    state_ = DeviceState::Streaming;
}

void LiveTrace::clockFitted(const ClockFigures &fit) {
    const std::optional<TickCheck> check = checkTick(tick_, fit);
    if (!check) return;
    const std::lock_guard<std::mutex> g(lock_);
    tickWarning_ = check->message;
}

void LiveTrace::clampView(double &window, int &columns) {
    // A NaN would pass through std::clamp unchanged, so anything not finite becomes 10 s first.
    window = std::clamp(std::isfinite(window) ? window : 10.0, kMinWindow, kMaxWindow);
    columns = std::clamp(columns, 1, kMaxColumns);
    // This needs the clamped window: 1 s allows at most 1000 columns of 1 ms. The small term keeps
    // a quotient just short of a whole number from losing a column.
    columns = std::min(columns, static_cast<int>(std::floor(window / kWidths[0] + 1e-9)));
}

LiveView LiveTrace::view(double window, int columns) {
    clampView(window, columns);
    const double columnWidth = window / columns;
    // The coarsest level whose buckets are still small beside a column.
    std::size_t pick = 0;
    // 10 s in 1000 columns gives 10 ms a column, so 1 ms buckets are used (8 ms fits, 80 ms does
    // not); 600 s in 1000 columns gives 600 ms, so 10 ms ones. If none fits, the finest stays.
    for (std::size_t i = 0; i < std::size(kWidths); ++i)
        if (kWidths[i] * kBucketsPerColumn <= columnWidth + 1e-12) pick = i;

    LiveView out;
    const std::lock_guard<std::mutex> g(lock_);
    ++views_;
    lastView_ = Clock::now();
    // end() may wake here but cannot go on before the lock is free, and by then this view holds
    // its copy.
    viewed_.notify_all();
    out.label = label_;
    out.state = state_;
    out.ended = ended_;
    out.pairs = values_.count;
    out.tickWarning = tickWarning_;
    if (!values_.empty()) {
        out.mean = values_.mean();
        out.min = values_.min;
        out.max = values_.max;
        // Each pair counts for one tick: 100000 pairs of 50 µA at a tick of 1e-5 s make 5e-5 C.
        out.charge = values_.sum * tick_ * 1e-6;
    }
    const Level &l = levels_[pick];
    if (!l.any) return out;
    const int64_t perWindow = std::llround(window / l.width);
    // The window ends with the newest bucket: 10000 buckets up to 12000 start at 2001.
    const int64_t first = l.newest - perWindow + 1;
    const double start = static_cast<double>(first) * l.width;
    // Each bucket goes whole to the column its start falls in.
    struct Column {
        int64_t from = 0, to = 0;
        Bucket values;
    };
    std::vector<Column> acc(static_cast<std::size_t>(columns));
    for (int64_t k = first; k <= l.newest; ++k) {
        const Bucket *b = l.at(k);
        if (b == nullptr) continue;
        // The small term below keeps a bucket that starts right on a column's edge from falling
        // into the column before through rounding.
        const double at = (static_cast<double>(k) * l.width - start) / columnWidth;
        const auto c =
            std::clamp<int64_t>(static_cast<int64_t>(std::floor(at + 1e-9)), 0, columns - 1);
        Column &a = acc[static_cast<std::size_t>(c)];
        if (a.values.empty()) a.from = k;
        a.to = k;
        a.values.add(*b);
    }
    for (const Column &a : acc) {
        if (a.values.empty()) continue;
        // Dividing by the whole perSecond gives cleaner times than multiplying by the width: 3 /
        // 10 is 0.3, while 3 * 0.1 is not quite. The end is that of the last bucket with pairs,
        // hence the + 1.
        out.columns.push_back({static_cast<double>(a.from) / l.perSecond,
                               static_cast<double>(a.to + 1) / l.perSecond, a.values.min,
                               a.values.max, a.values.mean()});
    }
    return out;
}

// {"window":S,"columns":N,"devices":[{"label","port","firmware","state",
//   "ended" (the reason word; null while the run goes on),"samples","lost",
//   "reconnections","tick_warning" (the clock fit's doubt of --tick; null for none),
//   "figures":{"mean_uA","min_uA","max_uA","charge_C"},
//   "columns":[[start_s,end_s,min_uA,max_uA,mean_uA],...]}]}
std::string renderLiveEvent(std::span<const DeviceSnapshot> devices,
                            std::span<const LiveView> views, double window, int columns) {
    LiveTrace::clampView(window, columns);
    // Before the first pair the figures are 0 only by default, so they go out as null.
    const auto known = [](const LiveView &v, double x) {
        return v.pairs > 0 ? std::optional<double>(x) : std::nullopt;
    };
    JsonWriter j;
    j.beginObject().member("window", window).member("columns", columns).key("devices");
    j.beginArray();
    // Snapshot and view belong together by index; the shorter span sets the number of devices.
    for (std::size_t i = 0; i < devices.size() && i < views.size(); ++i) {
        const DeviceSnapshot &d = devices[i];
        const LiveView &v = views[i];
        j.beginObject();
        j.member("label", v.label.empty() ? d.port : v.label).member("port", d.port);
        // Before the stream starts the link's own state says more.
        j.member("firmware", d.firmware)
            .member("state", stateName(v.state == DeviceState::Connecting ? d.state : v.state));
        j.member("ended",
                 v.ended.empty() ? std::nullopt : std::optional<std::string_view>(v.ended));
        j.member("samples", d.samples).member("lost", d.lost);
        j.member("reconnections", d.reconnections);
        j.member("tick_warning", v.tickWarning.empty()
                                     ? std::nullopt
                                     : std::optional<std::string_view>(v.tickWarning));
        j.key("figures").beginObject();
        j.member("mean_uA", known(v, roundFigure(v.mean))).member("min_uA", known(v, v.min));
        j.member("max_uA", known(v, v.max)).member("charge_C", roundFigure(v.charge)).endObject();
        j.key("columns").beginArray();
        for (const LiveColumn &c : v.columns)
            j.beginArray()
                .number(c.start)
                .number(c.end)
                .number(c.min)
                .number(c.max)
                .number(roundFigure(c.mean))
                .endArray();
        j.endArray().endObject();
    }
    j.endArray().endObject();
    // The blank line is what ends a server-sent event.
    return "data: " + j.text() + "\n\n";
}

}  // namespace record
