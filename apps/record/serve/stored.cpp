#include "stored.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "json.hpp"
#include "parse.hpp"
#include "parts.hpp"
#include "reader.hpp"

namespace record {

namespace {

// Spans of at most this many device time units are drawn from their pairs
// (each decoded once: a few tens of ms); wider ones from the summaries.
constexpr double kPairSpan = 1 << 22;
// The clock points /stored lists at most, evenly taken: enough to place a
// time to well within a pixel, bounded for a recording of any length.
constexpr std::size_t kClockPoints = 2000;

constexpr const char *kUsage =
    "instrument=N&start=SECONDS&end=SECONDS (and columns=N for /columns, 1 to 4000)\n";

std::optional<double> number(const Server::Parameters &query, const char *name, bool &bad) {
    const std::optional<std::string_view> text = query(name);
    if (!text) return std::nullopt;
    const std::optional<double> v = wholeNumber<double>(*text);
    if (!v || !std::isfinite(*v)) {
        bad = true;
        return std::nullopt;
    }
    return v;
}

Server::Reply refused(const std::string &why) {
    return {400, why + "\n" + kUsage};
}

// samplesKnown: every part counts samples in its summaries.
void figuresOf(JsonWriter &j, const store::Reduction &r, double tick, bool samplesKnown) {
    const bool any = r.count > 0;
    const double mean = any ? r.sum / static_cast<double>(r.count) : 0;
    const auto known = [&](double v) { return any ? std::optional<double>(v) : std::nullopt; };
    j.member("pairs", static_cast<std::uint64_t>(r.count));
    j.member("samples", samplesKnown ? std::optional<std::uint64_t>(r.samples) : std::nullopt);
    j.member("min_uA", known(r.min)).member("max_uA", known(r.max));
    j.member("mean_uA", known(mean));
    j.member(
        "std_uA",
        known(std::sqrt(std::max(0.0, r.sumSquares / static_cast<double>(r.count) - mean * mean))));
    // µA·s as --stats and the JSON report give it, and in coulombs.
    j.member("charge_uC", r.sum * tick).member("charge_C", r.sum * tick * 1e-6);
}

}  // namespace

struct StoredRecording::Instrument {
    int id = 1;
    std::string label, port;
    double tick = 1e-5;
    double first = 0, last = 0;  // device times of its first and last pair
    bool any = false;
    std::vector<store::GapInfo> gaps;
    std::vector<store::ClockPoint> clock;

    double seconds(double time) const { return (time - first) * tick; }
    // The end of its span: just after its last pair.
    double duration() const { return any ? (last - first + 1) * tick : 0; }
};

StoredRecording::StoredRecording(const std::vector<std::string> &files, bool growing,
                                 const PartNames *parts)
    : files_(files), partNames_(growing ? parts : nullptr), growing_(growing) {
    if (!growing_) load();
}

bool StoredRecording::refresh() {
    if (!growing_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (loaded_ && now - loadedAt_ < std::chrono::seconds(1)) return true;
    try {
        load();
    } catch (const store::StoreError &) {
        // Not made yet, or before its first commit: what was read stays.
        if (!loaded_) return false;
    }
    return true;
}

struct StoredRecording::Part {
    struct Held {
        store::InstrumentInfo info;
        std::optional<std::pair<double, double>> span;  // of its pairs
        std::vector<store::GapInfo> gaps;
        std::vector<store::ClockPoint> clock;
    };
    std::string file;
    ino_t inode = 0;
    bool closed = false;  // the recorder closed it after the run's end
    bool chartLevels = false;
    std::vector<Held> instruments;
};

bool StoredRecording::chartLevels() const {
    return std::all_of(parts_.begin(), parts_.end(), [](const auto &p) { return p->chartLevels; });
}

store::StoreReader &StoredRecording::reader(const std::string &file, ino_t inode) {
    for (Open &o : open_)
        if (o.file == file && o.inode == inode) {
            o.used = ++uses_;
            return *o.reader;
        }
    auto reader = std::make_unique<store::StoreReader>(file);
    if (open_.size() >= kOpenReaders)
        open_.erase(std::min_element(open_.begin(), open_.end(),
                                     [](const Open &a, const Open &b) { return a.used < b.used; }));
    open_.push_back({file, inode, std::move(reader), ++uses_});
    return *open_.back().reader;
}

std::unique_ptr<StoredRecording::Part> StoredRecording::readPart(const std::string &file,
                                                                 ino_t inode) {
    store::StoreReader &r = reader(file, inode);
    auto part = std::make_unique<Part>();
    Part &p = *part;
    p.file = file;
    p.inode = inode;
    p.closed = r.closedCleanly();
    p.chartLevels = r.chartLevels();
    for (const store::StoredInstrument &s : r.instruments())
        p.instruments.push_back({s.info, r.span(s.info.id), r.gaps(s.info.id), r.clock(s.info.id)});
    return part;
}

void StoredRecording::forParts(int id, double from, double to,
                               const std::function<void(store::StoreReader &)> &each) {
    for (const auto &p : parts_)
        for (const Part::Held &h : p->instruments)
            if (h.info.id == id && h.span && h.span->first <= to && h.span->second >= from)
                each(reader(p->file, p->inode));
}

void StoredRecording::load() {
    const std::vector<std::string> files = partNames_ ? partNames_->names() : files_;
    // A growing store replaces a file of the name from an earlier run: one
    // read before that is read no more. A part closed when it was read is
    // kept as it was read; the others are read again.
    std::vector<std::unique_ptr<Part>> parts;
    bool whole = true;
    for (std::size_t n = 0; n < files.size(); ++n) {
        const std::string &f = files[n];
        struct stat st {};
        const bool there = ::stat(f.c_str(), &st) == 0;
        const ino_t inode = there ? st.st_ino : 0;
        const auto same = std::find_if(parts_.begin(), parts_.end(), [&](const auto &p) {
            return p && p->closed && p->file == f && p->inode == inode;
        });
        if (same != parts_.end()) {
            parts.push_back(std::move(*same));
            continue;
        }
        if (partNames_ != nullptr) {
            // Gone before the last part: --keep removed it. The last one, not
            // there yet or before its first commit, comes with a later load.
            if (!there && n + 1 < files.size()) continue;
            try {
                parts.push_back(readPart(f, inode));
            } catch (const store::StoreError &) {
                whole = false;
            }
            continue;
        }
        parts.push_back(readPart(f, inode));
    }
    if (parts.empty()) throw store::StoreError("no part of the store is there yet");
    parts_ = std::move(parts);
    whole_ = whole;
    // Readers of files that are no part any more are closed.
    std::erase_if(open_, [&](const Open &o) {
        return std::none_of(parts_.begin(), parts_.end(), [&](const auto &p) {
            return p->file == o.file && p->inode == o.inode;
        });
    });
    std::vector<Instrument> found;
    for (const auto &p : parts_)
        for (const Part::Held &s : p->instruments) {
            auto it = std::find_if(found.begin(), found.end(),
                                   [&](const Instrument &i) { return i.id == s.info.id; });
            if (it == found.end()) {
                found.push_back({});
                it = found.end() - 1;
                it->id = s.info.id;
                it->label = s.info.label;
                it->port = s.info.port;
                it->tick = s.info.tick;
            }
            if (const auto &span = s.span) {
                it->first = it->any ? std::min(it->first, span->first) : span->first;
                it->last = it->any ? std::max(it->last, span->second) : span->second;
                it->any = true;
            }
            it->gaps.insert(it->gaps.end(), s.gaps.begin(), s.gaps.end());
            it->clock.insert(it->clock.end(), s.clock.begin(), s.clock.end());
        }
    std::sort(found.begin(), found.end(),
              [](const Instrument &a, const Instrument &b) { return a.id < b.id; });
    for (Instrument &i : found) {
        std::sort(i.gaps.begin(), i.gaps.end(),
                  [](const auto &a, const auto &b) { return a.lastTime < b.lastTime; });
        std::sort(i.clock.begin(), i.clock.end(),
                  [](const auto &a, const auto &b) { return a.time < b.time; });
    }
    instruments_ = std::move(found);
    loaded_ = true;
    loadedAt_ = std::chrono::steady_clock::now();
}

StoredRecording::~StoredRecording() = default;

std::string StoredRecording::describe() {
    if (!refresh()) return "{\"closed\":false,\"live\":true,\"instruments\":[]}\n";
    bool closed = whole_;
    for (const auto &p : parts_) closed &= p->closed;
    JsonWriter j;
    j.beginObject().member("closed", closed).member("live", growing_);
    j.key("instruments").beginArray();
    for (const Instrument &i : instruments_) {
        j.beginObject().member("id", i.id).member("label", i.label).member("port", i.port);
        j.member("tick", i.tick).member("duration_s", i.duration());
        j.member("first_time", i.any ? std::optional<double>(i.first) : std::nullopt);
        j.key("gaps").beginArray();
        for (const store::GapInfo &g : i.gaps)
            j.beginArray()
                .number(i.seconds(g.lastTime))
                .number(i.seconds(g.nextTime))
                .number(g.seconds)
                .endArray();
        j.endArray();
        // [seconds, UTC ms since 1970]: the page's time axis.
        j.key("clock").beginArray();
        const std::size_t n = i.clock.size();
        const std::size_t step = std::max<std::size_t>(1, (n + kClockPoints - 1) / kClockPoints);
        for (std::size_t k = 0; k < n; k += step) {
            const std::size_t at = k + step >= n ? n - 1 : k;
            j.beginArray()
                .number(i.seconds(i.clock[at].time))
                .number(static_cast<double>(i.clock[at].utcNs) * 1e-6)
                .endArray();
            if (at == n - 1) break;
        }
        j.endArray().endObject();
    }
    j.endArray().endObject();
    return j.text() + "\n";
}

const StoredRecording::Instrument *StoredRecording::instrument(const Server::Parameters &query,
                                                               std::string &error) const {
    const std::optional<std::string_view> text = query("instrument");
    const std::optional<int> id = text ? wholeNumber<int>(*text) : std::optional<int>(1);
    if (id)
        for (const Instrument &i : instruments_)
            if (i.id == *id) return &i;
    error = "instrument=" + std::string(text.value_or("1")) + ": no such instrument; it holds";
    for (const Instrument &i : instruments_) error += " " + std::to_string(i.id);
    return nullptr;
}

Server::Reply StoredRecording::columns(const Server::Parameters &query) {
    if (!refresh()) return {503, "the store holds nothing yet: ask again after its first commit\n"};
    std::string error;
    const Instrument *in = instrument(query, error);
    if (in == nullptr) return refused(error);
    bool bad = false;
    double start = number(query, "start", bad).value_or(0);
    double end = number(query, "end", bad).value_or(in->duration());
    const double asked = number(query, "columns", bad).value_or(1000);
    if (bad) return refused("start, end and columns take numbers");
    // Beyond the end with no end given is an empty window at the end.
    if (start > end && query("end")) return refused("start is after end");
    if (!(asked >= 1)) return refused("columns: 1 at least");
    const int n = static_cast<int>(std::min<double>(std::floor(asked), kMaxColumns));
    start = std::clamp(start, 0.0, in->duration());
    end = std::clamp(end, start, in->duration());
    const double from = in->first + start / in->tick, to = in->first + end / in->tick;
    const auto edge = [&](int i) { return from + (to - from) * i / n; };

    std::vector<store::Reduction> cols(static_cast<std::size_t>(n));
    std::vector<double> pairs;  // of a span of at most a pair a column
    if (in->any && from < to) {
        if (to - from <= kPairSpan) {
            forParts(in->id, from, to, [&](store::StoreReader &p) {
                const std::vector<store::Reduction> part =
                    store::windowColumns({&p}, in->id, from, to, n);
                for (std::size_t i = 0; i < cols.size(); ++i) cols[i].add(part[i]);
                if (to - from <= n)
                    p.forEachBlock(in->id, from, to, [&](const auto &block, const auto &) {
                        for (std::size_t k = 0; k < block.size(); k += 2)
                            if (block[k] >= from && block[k] < to) {
                                pairs.push_back(in->seconds(block[k]));
                                pairs.push_back(block[k + 1]);
                            }
                        return true;
                    });
            });
        } else {
            // The level whose buckets are at most a column wide, from the
            // finest: each bucket goes to the column of its middle, or to
            // every column it covers where it is wider than one. A column
            // that no middle reached (a bucket's pairs end in it at a gap)
            // takes the buckets it overlaps, so no column with pairs is blank.
            const double width = (to - from) / n;
            int level = chartLevels() ? store::kChartLevel : store::kFirstLevel;
            while (level < store::kLastLevel && std::ldexp(1.0, 4 * (level + 1)) <= width) ++level;
            const double size = std::ldexp(1.0, 4 * level);
            const std::int64_t first = store::bucketOf(from, level);
            const std::int64_t endBucket = store::bucketOf(to, level) + 1;
            const auto column = [&](double t) {
                return std::clamp(static_cast<int>((t - from) / (to - from) * n), 0, n - 1);
            };
            struct Row {
                int a, b;  // the columns it overlaps
                store::Reduction r;
            };
            std::vector<Row> overlapping;
            forParts(in->id, from, to, [&](store::StoreReader &p) {
                p.forEachSummaryRow(
                    in->id, level, first, endBucket,
                    [&](std::int64_t bucket, const store::Reduction &r) {
                        const double a = std::max(from, static_cast<double>(bucket) * size);
                        const double b = std::min(to, static_cast<double>(bucket + 1) * size);
                        if (!(a < b) || r.count == 0) return;
                        const int ca = column(a), cb = column(std::nextafter(b, a));
                        if (size <= width) {
                            cols[static_cast<std::size_t>(column((a + b) / 2))].add(r);
                            if (ca != cb) overlapping.push_back({ca, cb, r});
                            return;
                        }
                        for (int i = ca; i <= cb; ++i) cols[static_cast<std::size_t>(i)].add(r);
                    });
            });
            std::vector<store::Reduction> blanks(cols.size());
            for (const Row &row : overlapping)
                for (int i = row.a; i <= row.b; ++i)
                    if (cols[static_cast<std::size_t>(i)].count == 0)
                        blanks[static_cast<std::size_t>(i)].add(row.r);
            for (std::size_t i = 0; i < cols.size(); ++i)
                if (cols[i].count == 0) cols[i] = blanks[i];
        }
    }
    JsonWriter j;
    j.beginObject().member("instrument", in->id).member("start_s", start).member("end_s", end);
    j.key("columns").beginArray();
    for (int i = 0; i < n; ++i) {
        const store::Reduction &r = cols[static_cast<std::size_t>(i)];
        j.beginArray().number(in->seconds(edge(i))).number(in->seconds(edge(i + 1)));
        if (r.count == 0)
            j.null().null().null();
        else
            j.number(r.min).number(r.max).number(r.sum / static_cast<double>(r.count));
        j.endArray();
    }
    j.endArray();
    if (in->any && to - from <= n) {
        j.key("pairs").beginArray();
        for (std::size_t k = 0; k < pairs.size(); k += 2)
            j.beginArray().number(pairs[k]).number(pairs[k + 1]).endArray();
        j.endArray();
    }
    j.endObject();
    return {200, j.text() + "\n"};
}

Server::Reply StoredRecording::figures(const Server::Parameters &query) {
    if (!refresh()) return {503, "the store holds nothing yet: ask again after its first commit\n"};
    std::string error;
    const Instrument *in = instrument(query, error);
    if (in == nullptr) return refused(error);
    bool bad = false;
    double start = number(query, "start", bad).value_or(0);
    double end = number(query, "end", bad).value_or(in->duration());
    if (bad) return refused("start and end take numbers");
    // Beyond the end with no end given is an empty window at the end.
    if (start > end && query("end")) return refused("start is after end");
    start = std::clamp(start, 0.0, in->duration());
    end = std::clamp(end, start, in->duration());
    // Whole device time units, as --start and --end place a window.
    const double from = in->first + std::round(start / in->tick);
    const double to = in->first + std::round(end / in->tick);
    // The parts' figures add up: each holds its own pairs and summary rows.
    store::Reduction r;
    if (in->any)
        forParts(in->id, from, to, [&](store::StoreReader &p) {
            r.add(store::windowFigures({&p}, in->id, from, to));
        });
    JsonWriter j;
    j.beginObject().member("instrument", in->id).member("start_s", start).member("end_s", end);
    figuresOf(j, r, in->tick, chartLevels());
    j.endObject();
    return {200, j.text() + "\n"};
}

}  // namespace record
