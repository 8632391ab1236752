// The instrument's own samples as CSV, without the pairs interpolated between
// them: "time,current_uA", one row per sample at the sample's own time.
//
// Use: construct with the file name (or "-" and a descriptor to take over, as
// for CsvWriter) before the recording starts, so that an unwritable name is
// reported before any sample is taken; hand it every batch with write(); call
// finish() at the end of the run. Rows, header, number text and errors are the
// CSV writer's: only the pairs whose end mark is set are written.
//
//     record::RawCsvSink raw(path);
//     raw.begin(info);
//     for (...) raw.write(batch);
//     raw.finish();  // throws OutputError when the file is not complete
#pragma once

#include <string>

#include "csv.hpp"
#include "sink.hpp"

namespace record {

class RawCsvSink : public Sink {
  public:
    // Creates or truncates path, or takes over the descriptor fd when fd >= 0
    // (path is then "-"); writes the header; option names the option in its
    // messages. Throws OutputError.
    explicit RawCsvSink(const std::string &path, int fd = -1, TimeColumn time = {},
                        std::string option = {});

    // Writes a row for each pair of the batch that is a sample's own. Throws
    // OutputError.
    void write(const Batch &batch) override;
    // No rows come during a gap: what came before it reaches the kernel now.
    void lineLost() override { csv_.sync(); }
    // Writes what is buffered and closes the file. Throws OutputError.
    void finish() override;

    const std::string &name() const { return csv_.name(); }

  private:
    CsvWriter csv_;
};

}  // namespace record
