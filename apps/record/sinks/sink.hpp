// What every output of a recording takes: one device's stream as it comes,
// batch by batch, and the end of the run. Each output (CSV, raw samples,
// statistics, sigrok session, chart, JSON summary, the status line) is a sink
// of its own behind this interface.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>

namespace record {

// A write that did not reach its file; the text names the file, the reason and
// what to do. err is the errno of the failure when known (EPIPE: the reader of
// a pipe went away), else 0.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
    OutputError(const std::string &what, int error) : std::runtime_error(what), err(error) {}
    int err = 0;
};

// One batch of a device's stream, as GetCurrentBatch_Ex hands it out.
struct Batch {
    std::span<const double> pairs;  // (time, µA) interleaved; pairs.size() == 2 * ends.size()
    std::span<const unsigned char> ends;  // per pair: 1 a sample's own pair, 0 interpolated
    std::size_t size() const { return ends.size(); }
    double time(std::size_t i) const { return pairs[2 * i]; }
    double current(std::size_t i) const { return pairs[2 * i + 1]; }
    bool sampleEnd(std::size_t i) const { return ends[i] != 0; }
};

// What is known of a device's run when its stream starts.
struct RunInfo {
    std::string label;      // the port as the user gave it, with the device it leads to
    std::string port;       // the device path
    std::string firmware;   // "" when not known
    double tick = 1e-5;     // seconds per device time unit
    std::string startedAt;  // host wall clock at the start reply, ISO 8601 UTC with µs
    int number = 1;         // the device's place in the order the ports were given, from 1
};

class Sink {
  public:
    virtual ~Sink() = default;
    // Once, before the first batch.
    virtual void begin(const RunInfo &) {}
    // Every batch of the run, in order. Throws OutputError when the output
    // cannot be written.
    virtual void write(const Batch &batch) = 0;
    // Once at the end of the run, whatever ended it: writes what is buffered
    // and checks that it reached its file. Throws OutputError.
    virtual void finish() {}
};

}  // namespace record
