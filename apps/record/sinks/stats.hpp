// Figures of the current per stretch of device time instead of the samples:
// one CSV row per window of S seconds,
//
//     start,end,mean_uA,min_uA,max_uA,charge_uC
//
// start and end are device times: a window covers [start, end). Windows are
// S / tick units long (rounded to a whole number of units, at least one) and
// aligned to the time of the run's first pair, so window k starts at
// first + k * (S / tick). Over the pairs that fall in a window (every pair,
// interpolated or not; one pair stands for one unit):
//   mean_uA    the time-weighted mean, i.e. the mean over the pairs;
//   min_uA, max_uA  the smallest and largest current;
//   charge_uC  the sum of µA × tick seconds.
// Missing units (a gap in the times) add nothing: mean, min and max are over
// the pairs that came and the charge is what they carried, while the window
// keeps its bounds. A window that no pair falls in is not written at all, so
// consecutive rows need not be adjacent. The last window is written at
// finish(), ending just after its last pair (end = last time + 1) when it is
// not complete. A time that goes back starts the alignment anew from it.
// Memory is constant whatever the run's length.
//
// Use: construct with the file name (or "-" and a descriptor to take over, as
// for CsvWriter) and S before the recording starts, so that an unwritable name
// is reported before any sample is taken; begin() takes the tick from the
// RunInfo (1e-5 s when begin() is never called); then write() every batch and
// finish() at the end. A run with no pairs leaves the header alone. With
// --split a window that spans a boundary is written, whole, to the part in
// which it ends. The rows
// written reach the disk about once a second.
//
//     record::StatsSink stats(path, 1.0);  // one row per second
//     stats.begin(info);
//     for (...) stats.write(batch);
//     stats.finish();  // throws OutputError when the file is not complete
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "accumulator.hpp"
#include "output_file.hpp"
#include "sink.hpp"
#include "time_column.hpp"

namespace record {

class StatsSink : public Sink {
  public:
    // Creates or truncates path, or takes over the descriptor fd when fd >= 0
    // (path is then "-"); writes the header; option names the option in its
    // messages. Throws OutputError, or std::invalid_argument when seconds is
    // not a positive number.
    StatsSink(const std::string &path, double seconds, int fd = -1, TimeColumn time = {},
              std::string option = {});

    void begin(const RunInfo &info) override;
    // Throws OutputError.
    void write(const Batch &batch) override;
    // No rows come during a gap: the rows before it reach the kernel now.
    void lineLost() override { file_.sync(); }
    // Writes the last window, flushes and closes the file. Throws OutputError.
    void finish() override;
    // The window in progress goes on in next (a StatsSink), which writes it
    // when it is complete; the windows keep their alignment.
    void handOver(Sink &next) override;

    const std::string &name() const { return file_.name(); }
    // Units per window; known after begin().
    std::int64_t windowUnits() const { return window_; }

  private:
    void add(std::int64_t t, double v);
    void writeWindow(std::int64_t end);
    OutputFile file_;
    TimeColumn time_;
    double seconds_;
    double tick_ = RunInfo{}.tick;
    std::int64_t window_ = 0;  // units per window

    // The window being filled.
    bool open_ = false;
    std::int64_t origin_ = 0;  // time the windows are aligned to
    std::int64_t start_ = 0;
    std::int64_t last_ = 0;  // time of its last pair
    Accumulator<> values_;
    SyncTimer sync_;
};

}  // namespace record
