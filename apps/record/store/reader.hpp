// Reads a store: its instruments, gaps, counts and clock, the blocks of a
// window of device time, and the figures of a window from the summaries.
// Opening checks that the file is a store of a version this recorder reads;
// every error is a StoreError naming the file and what is wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codec.hpp"
#include "database.hpp"
#include "summary.hpp"
#include "writer.hpp"

namespace record::store {

struct StoredInstrument {
    InstrumentInfo info;
    std::string endedAt, endState, endReason;  // "" when it did not end
    CountsInfo counts;
};

struct StoredCounts {
    double time = 0;
    CountsInfo counts;
};

class StoreReader;

// The blocks of one instrument that hold a pair in [from, to], in time order,
// read one at a time: no other block is read.
class BlockCursor {
  public:
    BlockCursor(StoreReader &reader, int id, double from, double to);
    // The next block's pairs and their marks; false after the last. Throws
    // StoreError when the block is damaged.
    bool next(std::vector<double> &pairs, std::vector<unsigned char> &ends);

  private:
    const std::string &path_;
    int id_;
    double to_;
    Statement s_;
    double lastTime_;
    bool done_ = false;
};

class StoreReader {
  public:
    explicit StoreReader(const std::string &path);

    const std::string &path() const { return db_.path(); }
    std::vector<StoredInstrument> instruments();
    std::vector<GapInfo> gaps(int id);
    std::vector<StoredCounts> counts(int id);
    std::vector<ClockPoint> clock(int id);
    // The recorder closed the file after the run's end.
    bool closedCleanly();
    // Device times of the instrument's first and last pair; none without blocks.
    std::optional<std::pair<double, double>> span(int id);

    // Calls each for the pairs of every block that holds a pair in [from, to],
    // in time order, reading no other block; false from each stops.
    void forEachBlock(int id, double from, double to,
                      const std::function<bool(const std::vector<double> &pairs,
                                               const std::vector<unsigned char> &ends)> &each);
    // The sums of the summary rows that cover [from, to) whole at level,
    // from and to multiples of 16^level.
    Reduction summaryRows(int id, int level, std::int64_t firstBucket, std::int64_t endBucket);
    // Calls each for every summary row of level in [firstBucket, endBucket),
    // in bucket order (a partial row as it is: rows of one bucket from several
    // parts add up).
    void forEachSummaryRow(int id, int level, std::int64_t firstBucket, std::int64_t endBucket,
                           const std::function<void(std::int64_t bucket, const Reduction &)> &each);

    // The store has the chart level and counts samples in its summaries;
    // one written before they were added has neither.
    bool chartLevels() const { return chartLevels_; }

    Database &database() { return db_; }

  private:
    Database db_;
    bool chartLevels_ = false;
};

// The count, min, max, sum and sum of squares of the pairs in [from, to) of
// device time of the instrument over the parts of a recording, and the samples
// among them (known where every part has chartLevels()), from the summaries
// and the pairs of the blocks at the window's two ends alone.
Reduction windowFigures(const std::vector<StoreReader *> &parts, int id, double from, double to);

// The figures of n columns side by side over [from, to), for a chart: column
// i covers [from + (to - from) i / n, from + (to - from) (i + 1) / n). Columns
// narrower than a few blocks come from one pass over the window's blocks,
// wider ones from the summaries as windowFigures gives them.
std::vector<Reduction> windowColumns(const std::vector<StoreReader *> &parts, int id, double from,
                                     double to, int n);

}  // namespace record::store
