// The summaries of a store: for each level L from kChartLevel to kLastLevel,
// the count, min, max, sum and sum of squares of the pairs in each stretch of
// 16^L device time units, and the samples among them (docs/recording-store.md,
// "summaries").
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace record::store {

// Blocks hold the samples of at most one level-4 bucket, so a window's figures
// take the pairs of its end blocks and rows of kFirstLevel and up for the rest.
constexpr int kFirstLevel = 4;
constexpr int kLastLevel = 9;
// A finer level for charts alone: a column of a few minutes' chart is
// narrower than a level-4 bucket. Stores written before it have none.
constexpr int kChartLevel = 3;

// The bucket of level of a device time: floor(time / 16^level).
std::int64_t bucketOf(double time, int level);

struct Reduction {
    std::uint64_t count = 0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    double sum = 0;
    double sumSquares = 0;
    std::uint64_t samples = 0;  // instrument samples whose own pair is among them
    void add(double v) {
        ++count;
        if (v < min) min = v;
        if (v > max) max = v;
        sum += v;
        sumSquares += v * v;
    }
    void add(const Reduction &r) {
        count += r.count;
        if (r.min < min) min = r.min;
        if (r.max > max) max = r.max;
        sum += r.sum;
        sumSquares += r.sumSquares;
        samples += r.samples;
    }
};

struct SummaryRow {
    int level = kFirstLevel;
    std::int64_t bucket = 0;
    Reduction r;
};

// One instrument's levels as its pairs come, in time order.
class Summaries {
  public:
    // own: the pair is its sample's own (the last of its group).
    void add(double time, double current, bool own);
    // The rows that closed since the last call (complete: no pair of the
    // stream comes into them again), moved out.
    std::vector<SummaryRow> takeClosed();
    // The rows still open, with all their pairs so far.
    std::vector<SummaryRow> openRows() const;

  private:
    struct Open {
        bool has = false;
        std::int64_t bucket = 0;
        Reduction r;
    };
    void close(int level);
    Open open_[kLastLevel - kChartLevel + 1];
    // The device times of the open finest bucket, [from, to): most pairs fall in it.
    double from_ = 0, to_ = 0;
    std::vector<SummaryRow> closed_;
};

}  // namespace record::store
