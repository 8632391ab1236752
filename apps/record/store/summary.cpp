/*
 * Gathers a stream of pairs into totals per bucket of 16^level device time units. add feeds the
 * finest level alone; when a bucket there ends, close queues its row and adds its totals to the
 * level above. takeClosed hands out the finished rows, and openRows works out the unfinished ones
 * without changing anything. Pairs must come in time order, or a closed bucket would be opened
 * afresh with part of its totals.
 */
#include "summary.hpp"

#include <cmath>
#include <map>
#include <utility>

namespace record::store {

std::int64_t bucketOf(double time, int level) {
    // Time 70000 at level 4 gives 70000 >> 16 = 1, and time -1 gives -1, not 0.
    const auto t = static_cast<std::int64_t>(std::floor(time));
    return t >> (4 * level);  // an arithmetic shift: floor division for negative times too
}

void Summaries::add(double time, double current, bool own) {
    Open &o = open_[0];
    if (o.has && time >= from_ && time < to_) {
        o.r.add(current);
        o.r.samples += own ? 1 : 0;
        return;
    }
    const std::int64_t b = bucketOf(time, kChartLevel);
    from_ = static_cast<double>(b << (4 * kChartLevel));
    to_ = static_cast<double>((b + 1) << (4 * kChartLevel));
    if (o.has && o.bucket != b) close(kChartLevel);
    if (!o.has) {
        o.has = true;
        o.bucket = b;
        o.r = {};
    }
    o.r.add(current);
    o.r.samples += own ? 1 : 0;
}

void Summaries::close(int level) {
    Open &o = open_[level - kChartLevel];
    closed_.push_back({level, o.bucket, o.r});
    o.has = false;
    if (level == kLastLevel) return;
    Open &up = open_[level - kChartLevel + 1];
    const std::int64_t b = o.bucket >> 4;
    // The upper bucket must close before it takes o.r, which belongs to its successor; this may
    // run on up to kLastLevel.
    if (up.has && up.bucket != b) close(level + 1);
    if (!up.has) {
        up.has = true;
        up.bucket = b;
        up.r = {};
    }
    up.r.add(o.r);
}

std::vector<SummaryRow> Summaries::takeClosed() {
    return std::exchange(closed_, {});
}

std::vector<SummaryRow> Summaries::openRows() const {
    // What an open level holds is in none above it yet: each pair counts once per level.
    std::map<std::pair<int, std::int64_t>, Reduction> rows;
    for (int l = kChartLevel; l <= kLastLevel; ++l) {
        const Open &o = open_[l - kChartLevel];
        if (!o.has) continue;
        // A level 3 bucket 35 adds to rows 35, 2, 0 and on upwards.
        for (int up = l; up <= kLastLevel; ++up) rows[{up, o.bucket >> (4 * (up - l))}].add(o.r);
    }
    std::vector<SummaryRow> out;
    out.reserve(rows.size());
    for (const auto &[key, r] : rows) out.push_back({key.first, key.second, r});
    return out;
}

}  // namespace record::store
