// Chart of current over time as a self-contained SVG: the min-max range and the
// mean of each pixel column, so that millions of pairs stay readable and small.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "accumulator.hpp"
#include "output_file.hpp"
#include "sink.hpp"

namespace record {

// Per-column extremes and mean of a stream of (time, µA) pairs whose length is
// not known in advance. It keeps a bounded number of fine buckets of equal width
// in device time; when a pair falls past the last bucket, neighbouring buckets
// are merged in pairs and the width doubles. Memory stays fixed however long the
// recording runs, and every pair is counted in exactly one bucket.
class Envelope {
  public:
    static constexpr std::size_t kBuckets = 4096;

    struct Column {
        double start = 0;  // device time of the column's first unit
        double end = 0;    // device time just past its last unit
        double min = 0;
        double max = 0;
        double mean = 0;
        uint64_t count = 0;  // pairs in the column; 0: no data there
    };

    Envelope();
    void add(double time, double microamps);

    // At most maxColumns columns covering the data from the first pair on, in
    // time order; adjacent buckets are combined when there are more of them.
    std::vector<Column> columns(std::size_t maxColumns) const;

    uint64_t pairs() const { return pairs_; }
    double bucketWidth() const { return static_cast<double>(width_); }

  private:
    using Bucket = Accumulator<>;
    void mergeHalves();

    std::vector<Bucket> buckets_;
    double origin_ = 0;     // device time of bucket 0's start
    double last_ = 0;       // latest device time added
    uint64_t width_ = 1;    // device time units per bucket
    std::size_t used_ = 0;  // buckets up to the last one with data
    uint64_t pairs_ = 0;
};

struct PlotInfo {
    std::string title;     // e.g. port and firmware
    std::string subtitle;  // e.g. the summary figures
    double tick = 1e-5;    // seconds per device time unit
    bool logAxis = false;
};

// The whole SVG document.
std::string renderSvg(const Envelope &envelope, const PlotInfo &info);

// The chart as an output of a recording: the file is created at once (so that an
// unwritable name is reported before the start), the document written at the
// end, with the figures of the pairs it drew in its subtitle.
class PlotSink : public Sink {
  public:
    // option names the option in its messages.
    PlotSink(const std::string &path, bool logAxis, std::string option = {});
    void begin(const RunInfo &info) override { info_ = info; }
    void write(const Batch &batch) override;
    void finish() override;

  private:
    OutputFile file_;
    bool logAxis_;
    Accumulator<> figures_;
    double first_ = 0;
    double last_ = 0;
    RunInfo info_;
    Envelope envelope_;
};

}  // namespace record
