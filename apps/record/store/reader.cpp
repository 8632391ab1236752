/*
 * Reads a store back: its lists of instruments, gaps, counts and clock points, its blocks of
 * pairs, and the figures of a time window. StoreReader opens the database for reading and checks
 * it before any query. BlockCursor walks the blocks in time order and decodes one per call, and
 * forEachBlock wraps it in a callback. windowFigures adds summary rows for the whole buckets
 * inside a window to decoded pairs at its two ends, over all parts, and windowColumns builds chart
 * columns from either source.
 */
#include "reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace record::store {

StoreReader::StoreReader(const std::string &path) : db_(path, false) {
    db_.checkStore();
    // Looks for the samples column by name, since a store of the same format version may lack it;
    // forEachSummaryRow picks its query by the answer.
    Statement s =
        db_.prepare("SELECT count(*) FROM pragma_table_info('summaries') WHERE name = 'samples'");
    chartLevels_ = s.step() && s.integer(0) > 0;
}

// NULL texts such as ended_at come back as "", while a NULL serial leaves info.serial unset.
std::vector<StoredInstrument> StoreReader::instruments() {
    std::vector<StoredInstrument> out;
    Statement s = db_.prepare(
        "SELECT id, port, tty, label, firmware, serial, tick, settings, started_at, ended_at, "
        "end_state, end_reason, samples, lost, discarded FROM instruments ORDER BY id");
    while (s.step()) {
        StoredInstrument i;
        i.info.id = static_cast<int>(s.integer(0));
        i.info.port = s.text(1);
        i.info.tty = s.text(2);
        i.info.label = s.text(3);
        i.info.firmware = s.text(4);
        if (!s.isNull(5)) i.info.serial = s.text(5);
        i.info.tick = s.real(6);
        i.info.settings = s.text(7);
        i.info.startedAt = s.text(8);
        i.endedAt = s.text(9);
        i.endState = s.text(10);
        i.endReason = s.text(11);
        i.counts = {static_cast<std::uint64_t>(s.integer(12)),
                    static_cast<std::uint64_t>(s.integer(13)),
                    static_cast<std::uint64_t>(s.integer(14))};
        // The negated comparison also catches NaN, and isfinite catches infinity.
        if (!(i.info.tick > 0) || !std::isfinite(i.info.tick))
            throw DamagedStore(path() + ": instrument " + std::to_string(i.info.id) +
                               " has no valid tick; the store is damaged");
        out.push_back(std::move(i));
    }
    return out;
}

// A gap whose next_time is NULL gets its last_time instead, so it has no length in device time;
// seconds still gives its duration.
std::vector<GapInfo> StoreReader::gaps(int id) {
    std::vector<GapInfo> out;
    Statement s = db_.prepare(
        "SELECT last_time, next_time, went_at, back_at, seconds FROM gaps WHERE instrument = ? "
        "ORDER BY last_time");
    // The cast is needed: a plain int converts equally well to the int64 and double overloads of
    // bind, and the call would be ambiguous.
    s.bind(1, static_cast<std::int64_t>(id));
    while (s.step())
        out.push_back(
            {s.real(0), s.isNull(1) ? s.real(0) : s.real(1), s.text(2), s.text(3), s.real(4)});
    return out;
}

// Sorted by rowid, the order of insertion, because rows may share a time: the writer stamps each
// with the last finished group's time, which stands still while no group ends.
std::vector<StoredCounts> StoreReader::counts(int id) {
    std::vector<StoredCounts> out;
    Statement s = db_.prepare(
        "SELECT time, samples, lost, discarded FROM counts WHERE instrument = ? ORDER BY rowid");
    s.bind(1, static_cast<std::int64_t>(id));
    while (s.step())
        out.push_back(
            {s.real(0),
             {static_cast<std::uint64_t>(s.integer(1)), static_cast<std::uint64_t>(s.integer(2)),
              static_cast<std::uint64_t>(s.integer(3))}});
    return out;
}

std::vector<ClockPoint> StoreReader::clock(int id) {
    std::vector<ClockPoint> out;
    Statement s =
        db_.prepare("SELECT time, utc_ns, mono_ns FROM clock WHERE instrument = ? ORDER BY time");
    s.bind(1, static_cast<std::int64_t>(id));
    while (s.step()) out.push_back({s.real(0), s.integer(1), s.integer(2)});
    return out;
}

// The writer stores closed_at in its last commit, and only if every instrument was finished, so a
// run that was cut off has no such row.
bool StoreReader::closedCleanly() {
    Statement s = db_.prepare("SELECT 1 FROM meta WHERE key = 'closed_at'");
    return s.step();
}

std::optional<std::pair<double, double>> StoreReader::span(int id) {
    Statement s = db_.prepare(
        "SELECT min(first_time), max(last_time), count(*) FROM blocks WHERE instrument = ?");
    s.bind(1, static_cast<std::int64_t>(id));
    // An aggregate query gives a row even over no blocks, with NULL for min and max that would
    // read as 0; the count tells that case apart.
    if (!s.step() || s.integer(2) == 0) return std::nullopt;
    return std::pair{s.real(0), s.real(1)};
}

// The query sets the lower bound alone and next checks the upper one. path_ and the statement
// belong to the reader, which must outlive the cursor.
BlockCursor::BlockCursor(StoreReader &reader, int id, double from, double to)
    : path_(reader.path()),
      id_(id),
      to_(to),
      s_(reader.database().prepare(
          "SELECT seq, first_time, last_time, groups, pairs, base_time, base_code, prev_time, "
          "prev_current, data FROM blocks WHERE instrument = ? AND last_time >= ? "
          "ORDER BY last_time")),
      lastTime_(-std::numeric_limits<double>::infinity()) {
    s_.bind(1, static_cast<std::int64_t>(id)).bind(2, from);
}

bool BlockCursor::next(std::vector<double> &pairs, std::vector<unsigned char> &ends) {
    // Stepping a statement that has ended would start it from the beginning again; done_ prevents
    // that when next is called after the last block.
    if (done_ || !s_.step()) {
        done_ = true;
        return false;
    }
    BlockHead head;
    head.firstTime = s_.real(1);
    // Blocks follow each other without overlap, so once one starts after to_ the later ones do
    // too. One that starts exactly at to_ is still returned, so callers filter the pairs
    // themselves.
    if (head.firstTime > to_) {
        done_ = true;
        return false;
    }
    const std::string block = path_ + ": block " + std::to_string(s_.integer(0)) +
                              " of instrument " + std::to_string(id_);
    head.lastTime = s_.real(2);
    const std::int64_t groups = s_.integer(3), count = s_.integer(4);
    // Negative counts are refused before the casts below could wrap them into huge ones. The
    // negated comparisons also refuse NaN. After a block that ended at 500, one that starts at 500
    // is refused and one at 501 passes.
    if (groups < 0 || count < 0 || !(head.firstTime > lastTime_) ||
        !(head.lastTime >= head.firstTime))
        throw DamagedStore(block + " is damaged: its times do not follow the block before");
    head.groups = static_cast<std::uint64_t>(groups);
    head.pairs = static_cast<std::uint64_t>(count);
    head.baseTime = s_.integer(5);
    head.baseCode = s_.integer(6);
    if (!s_.isNull(7)) head.prev = PairPoint{s_.real(7), s_.real(8)};
    try {
        // Decoding must happen before the next step, since the blob lives in the statement's
        // current row.
        decodeBlock(head, s_.blob(9), pairs, ends);
    } catch (const DamagedBlock &e) {
        throw DamagedStore(block + " is damaged: " + e.what());
    }
    lastTime_ = head.lastTime;
    return true;
}

void StoreReader::forEachBlock(
    int id, double from, double to,
    const std::function<bool(const std::vector<double> &, const std::vector<unsigned char> &)>
        &each) {
    BlockCursor cursor(*this, id, from, to);
    std::vector<double> pairs;
    std::vector<unsigned char> ends;
    // The same two vectors serve every block, so a callback must copy what it wants to keep.
    while (cursor.next(pairs, ends))
        if (!each(pairs, ends)) break;
}

Reduction StoreReader::summaryRows(int id, int level, std::int64_t firstBucket,
                                   std::int64_t endBucket) {
    Reduction r;
    forEachSummaryRow(id, level, firstBucket, endBucket,
                      [&r](std::int64_t, const Reduction &row) { r.add(row); });
    return r;
}

void StoreReader::forEachSummaryRow(
    int id, int level, std::int64_t firstBucket, std::int64_t endBucket,
    const std::function<void(std::int64_t, const Reduction &)> &each) {
    // Without a samples column the query selects a constant 0 in its place, so the column numbers
    // below hold for both kinds of store.
    Statement s = db_.prepare(
        chartLevels_
            ? "SELECT bucket, count, min, max, sum, sum_squares, samples FROM summaries WHERE "
              "instrument = ? AND level = ? AND bucket >= ? AND bucket < ? ORDER BY bucket"
            : "SELECT bucket, count, min, max, sum, sum_squares, 0 FROM summaries WHERE "
              "instrument = ? AND level = ? AND bucket >= ? AND bucket < ? ORDER BY bucket");
    s.bind(1, static_cast<std::int64_t>(id))
        .bind(2, static_cast<std::int64_t>(level))
        .bind(3, firstBucket)
        .bind(4, endBucket);
    while (s.step()) {
        Reduction row;
        row.count = static_cast<std::uint64_t>(s.integer(1));
        row.min = s.real(2);
        row.max = s.real(3);
        row.sum = s.real(4);
        row.sumSquares = s.real(5);
        row.samples = static_cast<std::uint64_t>(s.integer(6));
        each(s.integer(0), row);
    }
}

namespace {

// The summary rows that cover [lo, hi) whole, coarsest first; lo and hi are
// multiples of 16^kFirstLevel.
void cover(const std::vector<StoreReader *> &parts, int id, std::int64_t lo, std::int64_t hi,
           int level, Reduction &r) {
    // The recursion can stop at kFirstLevel because both bounds are multiples of its bucket size
    // and nothing narrower can remain.
    if (lo >= hi || level < kFirstLevel) return;
    const int shift = 4 * level;
    // Rounds lo up and hi down to whole buckets. At level 5 (shift 20), lo 65536 and hi 3211264
    // give first 1 and end 3: two rows here. Level 4 then supplies buckets 1 to 15 on the left and
    // bucket 48 on the right.
    const std::int64_t first = (lo + (std::int64_t{1} << shift) - 1) >> shift;
    const std::int64_t end = hi >> shift;
    // No whole bucket of this level fits, so the same stretch is tried one level finer.
    if (first >= end) {
        cover(parts, id, lo, hi, level - 1, r);
        return;
    }
    for (StoreReader *p : parts) r.add(p->summaryRows(id, level, first, end));
    cover(parts, id, lo, first << shift, level - 1, r);
    cover(parts, id, end << shift, hi, level - 1, r);
}

void fromPairs(const std::vector<StoreReader *> &parts, int id, double from, double to,
               Reduction &r) {
    if (!(from < to)) return;
    // forEachBlock hands over whole blocks, which may reach past the window, so each pair is
    // tested against [from, to). Times and currents alternate in pairs, with one mark in ends for
    // each two values.
    for (StoreReader *p : parts)
        p->forEachBlock(id, from, to, [&](const std::vector<double> &pairs, const auto &ends) {
            for (std::size_t i = 0; i < pairs.size(); i += 2)
                if (pairs[i] >= from && pairs[i] < to) {
                    r.add(pairs[i + 1]);
                    r.samples += ends[i / 2];
                }
            return true;
        });
}

}  // namespace

Reduction windowFigures(const std::vector<StoreReader *> &parts, int id, double from, double to) {
    Reduction r;
    constexpr double kUnit = 65536.0;  // 16^kFirstLevel
    const double a = std::ceil(from / kUnit) * kUnit;
    const double b = std::floor(to / kUnit) * kUnit;
    // When no whole bucket lies inside the window, every pair is decoded. Otherwise, from 100000
    // to 300000 gives a = 131072 and b = 262144: summaries cover that middle, and pairs are
    // decoded for [100000, 131072) and [262144, 300000).
    if (!(a < b) || !(std::fabs(b) < 0x1p62)) {
        fromPairs(parts, id, from, to, r);
        return r;
    }
    fromPairs(parts, id, from, a, r);
    cover(parts, id, static_cast<std::int64_t>(a), static_cast<std::int64_t>(b), kLastLevel, r);
    fromPairs(parts, id, b, to, r);
    return r;
}

std::vector<Reduction> windowColumns(const std::vector<StoreReader *> &parts, int id, double from,
                                     double to, int n) {
    // A zero or negative n gives an empty result; an empty window gives n empty columns.
    std::vector<Reduction> out(static_cast<std::size_t>(std::max(n, 0)));
    if (n <= 0 || !(from < to)) return out;
    // One formula gives both the end of column i and the start of column i + 1, so a pair on the
    // border falls into exactly one of them.
    const auto edge = [&](int i) { return from + (to - from) * i / n; };
    // Narrow columns: each pair of the window's blocks into its column, in one pass.
    if ((to - from) / n < 4 * 65536.0) {
        for (StoreReader *p : parts)
            p->forEachBlock(id, from, to, [&](const std::vector<double> &pairs, const auto &) {
                for (std::size_t k = 0; k < pairs.size(); k += 2) {
                    const double t = pairs[k];
                    if (!(t >= from && t < to)) continue;
                    auto i = static_cast<int>((t - from) / (to - from) * n);
                    // The division may land a pair a column off its edges.
                    while (i > 0 && t < edge(i)) --i;
                    while (i + 1 < n && t >= edge(i + 1)) ++i;
                    out[static_cast<std::size_t>(std::clamp(i, 0, n - 1))].add(pairs[k + 1]);
                }
                return true;
            });
        return out;
    }
    for (int i = 0; i < n; ++i)
        out[static_cast<std::size_t>(i)] = windowFigures(parts, id, edge(i), edge(i + 1));
    return out;
}

}  // namespace record::store
