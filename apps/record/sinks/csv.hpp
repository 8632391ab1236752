// CSV of (time, current) pairs: "time,current_uA", one row per pair.
#pragma once

#include <cstdio>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "output_file.hpp"
#include "sink.hpp"
#include "time_column.hpp"

namespace record {

class CsvWriter {
  public:
    // Creates or truncates path, or takes over the descriptor fd (e.g. a copy of
    // standard output) when fd >= 0; writes the header. option names the
    // command-line option that chose the file, for the hint of an error message.
    // Throws OutputError.
    CsvWriter(const std::string &path, int fd = -1, std::string option = {}, TimeColumn time = {});
    ~CsvWriter();
    CsvWriter(const CsvWriter &) = delete;
    CsvWriter &operator=(const CsvWriter &) = delete;

    // Appends one row per (time, µA) pair; pairs.size() is even. Rows are
    // formatted into a buffer of the writer's own and handed to the file in
    // large blocks, and at least once a second. Throws OutputError when a
    // block does not reach the file.
    void write(std::span<const double> pairs);
    // Hands what is buffered to the kernel now, as write() does once a second
    // (see OutputFile::sync). Throws OutputError.
    void sync();

    // Writes what is buffered and closes the file, checking every step: a full
    // disk shows up here at the latest. Throws OutputError.
    void finish();

    const std::string &name() const { return file_.name(); }

  private:
    void flushBuffer();

    OutputFile file_;
    TimeColumn time_;
    std::vector<char> buf_;
    std::size_t used_ = 0;
    SyncTimer sync_;
};

// The CSV as an output of a recording.
class CsvSink : public Sink {
  public:
    // option: as for CsvWriter.
    CsvSink(const std::string &path, int fd = -1, TimeColumn time = {}, std::string option = {});
    void write(const Batch &batch) override;
    // No rows come during a gap: what came before it reaches the kernel now.
    void lineLost() override { writer_.sync(); }
    void finish() override;
    const std::string &name() const { return writer_.name(); }

  private:
    CsvWriter writer_;
};

}  // namespace record
