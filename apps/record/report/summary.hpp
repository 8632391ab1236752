// The figures of a device's run and the summary printed at its end: one block
// per device, then the totals when there were several.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "accumulator.hpp"
#include "host_clock.hpp"
#include "parts.hpp"
#include "sink.hpp"

namespace record {

// Figures taken from the pairs as they pass: count, extremes, sum and the
// places where the device time jumps. Fixed size however long the run.
class RunFigures : public Sink {
  public:
    void begin(const RunInfo &info) override { tick_ = info.tick; }
    void write(const Batch &batch) override;

    Accumulator<> current;      // µA over all pairs
    uint64_t gaps = 0;          // places where a pair's time is not the previous + 1
    uint64_t missingUnits = 0;  // device time units skipped at those places
    double first = 0;
    double last = 0;

    uint64_t pairs() const { return current.count; }
    // One pair per device time unit: the time-weighted mean is the plain mean.
    double mean() const { return current.mean(); }
    double spanUnits() const { return pairs() ? last - first + 1 : 0; }
    double seconds() const { return spanUnits() * tick_; }
    // µA·s, that is µC.
    double charge() const { return current.sum * tick_; }

  private:
    double tick_ = 1e-5;
};

// An output of a device's run as the summary names it.
struct OutputNote {
    std::string kind;             // its row of the output registry (OutputKind::kind)
    std::string name;             // the file, or "standard output"
    bool written = false;         // finished and closed without an error
    std::vector<PartNote> parts;  // with --split, in order, name then their pattern; or
                                  // its files when it went on in others after gaps
};

// Everything known of one device's run once it ended.
struct DeviceReport {
    RunInfo info;
    bool started = false;  // the start reply arrived: info.startedAt is set
    RunFigures figures;
    uint64_t samples = 0;    // instrument samples handed out to the recording
    uint64_t lost = 0;       // samples overwritten in the library before they were taken
    uint64_t discarded = 0;  // damaged stream bytes the library dropped
    std::vector<OutputNote> outputs;
    int status = 0;                      // the device's exit status
    std::string reason;                  // why it ended, one word: see the README's JSON table
    std::string message;                 // the one-line error, "" when it ended well
    uint64_t failedAt = 0;               // order of the failure among the devices' failures, from 1
    std::string stoppedBy;               // "Ctrl-C" or "SIGTERM" when a signal ended it
    bool triggered = false;              // with a trigger: it came
    std::optional<double> triggerTime;   // device time of the trigger pair
    std::vector<LineGap> reconnections;  // --reconnect: the gaps, in order
    std::vector<LineGap> withoutRoom;    // --min-free: the times the outputs stopped, in order
    uint64_t removedParts = 0;           // --keep, --keep-size: the old parts removed
    uint64_t removedBytes = 0;
    ClockFigures clock;  // the instrument's clock against the host's
};

struct SummaryContext {
    std::optional<double> supplyVolts;  // --supply: energy and power are shown
    std::string libraryVersion;
    std::string trigger;    // "above 50.00 µA" with a trigger, else ""
    double preSeconds = 0;  // with a trigger: device time saved from before it
    // The JSON report, "" without one; shown with the single device, or with
    // the totals of several.
    std::string json;
    bool jsonWritten = false;
};

// The figures of several devices put together.
struct Totals {
    uint64_t samples = 0;
    uint64_t pairs = 0;
    uint64_t lost = 0;
    uint64_t discarded = 0;
    uint64_t recorded = 0;  // devices that ended with status 0
    double charge = 0;      // µA × s, as RunFigures::charge()
};
Totals sumReports(const std::vector<DeviceReport> &reports);

// What the recording misses, in one line; empty when it is complete.
std::string damageText(const DeviceReport &r);

// The summary block of one device (with its number when there are several).
std::string summaryText(const DeviceReport &r, const SummaryContext &c, bool numbered);
// The totals over several devices.
std::string totalsText(const std::vector<DeviceReport> &reports, const SummaryContext &c,
                       int exitStatus);

}  // namespace record
