// What every output of a recording takes: one device's stream as it comes,
// batch by batch, and the end of the run. Each output (CSV, raw samples,
// statistics, sigrok session, chart) is a sink of its own behind this
// interface, and so is each thing that watches the run (its figures, the
// status line, the live view).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch.hpp"
#include "errors.hpp"
#include "host_clock.hpp"
#include "state.hpp"

namespace record {

// What is known of a device's run; port, label and firmware once the identity
// reply came, the start stamp once the stream started.
struct RunInfo {
    std::string label;      // the port as the user gave it, with the device it leads to
    std::string port;       // the device path
    std::string shownPort;  // the port as the user gave it (a by-id link stays so across replugs)
    std::string firmware;   // "" when not known
    std::string serial;     // the USB serial number of the port's device; "" when not known
    double tick = 1e-5;     // seconds per device time unit
    std::string startedAt;  // host wall clock at the start reply, ISO 8601 UTC with µs
    int number = 1;         // the device's place in the order the ports were given, from 1
};

// The library's counts of a device's stream.
struct StreamCounts {
    uint64_t samples = 0;    // handed out to the recording
    uint64_t lost = 0;       // overwritten in the library's ring before they were taken
    uint64_t discarded = 0;  // damaged stream bytes dropped
};

// A stretch without the instrument under --reconnect: its line went and it
// came back. Nothing is recorded for it.
struct LineGap {
    double lastTime = 0;  // device time of the last pair before it, on the recording's timeline
    double nextTime = 0;  // of the first pair after it
    std::string wentAt;   // host wall clock when the line went, ISO 8601 UTC with µs
    std::string backAt;   // when the instrument streamed again; "" when it had not by the end
    double seconds = 0;   // host time between the two
    // Device time units without pairs.
    double units() const { return nextTime > lastTime + 1 ? nextTime - lastTime - 1 : 0; }
};

// A second Ctrl-C or SIGTERM as an output sees it, for a step that must not
// leave a half-made file behind (building the sigrok archive): while the step
// counts itself in `steps`, such a signal sets `asked` instead of ending the
// process, and the step removes what it made and calls quit(), which does not
// return. The session hands in the process's own; with none (the default) the
// step runs to its end.
struct QuitSignal {
    std::atomic<int> *steps = nullptr;
    const std::atomic<bool> *asked = nullptr;
    void (*quit)() = nullptr;

    // A second signal came and there is a quit() to call.
    bool wanted() const { return asked != nullptr && quit != nullptr && asked->load(); }
};

// One file of an output as the summary and the JSON report list it.
struct PartNote {
    std::string name;
    bool written = false;  // finished and closed without an error
};

class Sink {
  public:
    virtual ~Sink() = default;
    // The instrument answered: info names it (no start stamp yet).
    virtual void identified(const RunInfo &) {}
    // Once, when the stream starts, before the first batch.
    virtual void begin(const RunInfo &) {}
    // Every batch of the run, in order. Throws OutputError when the output
    // cannot be written.
    virtual void write(const Batch &batch) = 0;
    // --reconnect: the line went; the run waits for the instrument to come
    // back. Throws OutputError.
    virtual void lineLost() {}
    // It came back: the next batch begins after the gap. Throws OutputError.
    virtual void resumed(const LineGap &) {}
    // The library's counts, after each look at the stream.
    virtual void counts(const StreamCounts &) {}
    // Before each batch, once the fit of the instrument's clock to the host's
    // has taken its stamps: the fit as it stands.
    virtual void clockFitted(const ClockFigures &) {}
    // The run is over, in this state; reason: the failure's word ("" when it
    // ended well).
    virtual void end(DeviceState, std::string_view /*reason*/) {}
    // The files it writes, in order: more than its name alone when it went on
    // in another after a gap; empty for an output that is not a file.
    virtual std::vector<PartNote> parts() const { return {}; }
    // Once at the end of a run that recorded something: writes what is
    // buffered and checks that it reached its file. Throws OutputError.
    virtual void finish() {}
    // With --split, just before this sink's part is finished: next is the
    // same kind's sink of the next part, not yet begun, to which this one
    // hands what belongs to both (a statistics window in progress). By
    // default nothing: the next part starts afresh.
    virtual void handOver(Sink & /*next*/) {}
};

}  // namespace record
