// --split: every output of a device's run rolls over to a new file, a part, at
// each interval of the host clock, so that a recording of days is a row of
// files of a size one can handle, each complete on its own.
//
// The parts' names come from the output's name with {part} in it, which
// stands for the part's number from 1, four digits at least ("0001"); a name
// without it gets "-{part}" before its extension (trace.csv: trace-0001.csv,
// trace-0002.csv, ...); a device such as /dev/null keeps its name and is not
// cut. The first part starts with the first batch that
// reaches the outputs; a boundary passes every interval of the host's steady
// clock after that. At a boundary every output of the device ends its part
// after the first sample end that comes, so all parts of one number hold the
// same pairs, a sample is never cut in two, and every pair is in exactly one
// part. A part that no pair falls in is never made: the numbers stay
// consecutive however long the stream pauses. Each part is the output's own
// file as it would be for a run of its own (a CSV with its header, a sigrok
// archive, a chart), except that a statistics window in progress at a
// boundary goes, whole, into the part in which it ends (Sink::handOver).
// A gap (--reconnect: the line went and came back) ends the part too, so
// that a part never spans one: the first pair after it begins the next part
// of every output, whose sigrok session says when the line went. The
// boundaries of the clock stay where they were; one that passed during the
// gap makes no part of its own.
// A part is finished in a thread of its own while the next one is written,
// so that building a long sigrok archive never holds up the recording; an
// error in it comes out of the next rollover or finish(). Memory and CPU stay
// flat over any number of parts: one part at most is being finished (a
// rollover waits for the one before), a finished part's sink is let go, and
// the names are worked out from the numbers.
// Parts of an earlier run beside the names (a restart in the same folder)
// are never opened: the run's parts start after the highest number found
// among all its outputs (highestPart), one number for all of them so that
// part N of each output still holds the same pairs as part N of the others.
//
// Use: one PartClock per device, first among the sinks that see what is
// saved, and a PartedSink over each output:
//
//     record::PartClock clock(3600);  // one part an hour
//     record::PartedSink csv(*record::findOutput("csv"), "trace.csv", settings, clock);
//     sinks: {&figures, &clock, &csv, ...}
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan.hpp"
#include "registry.hpp"
#include "sink.hpp"

namespace record {

// Whether name holds {part}: a file cut into parts.
bool hasPart(const std::string &name);
// name with "-{part}" before its extension when it has no {part}.
std::string withPart(const std::string &name);
// pattern with every {part} replaced by number, four digits at least.
std::string partName(const std::string &pattern, std::uint64_t number);
// A regular expression for a piece of a file name: its text as it is, each
// {part} as a group of four digits or more, so that it matches the names
// partName makes of any number.
std::string partRegex(std::string_view piece);

// The part with the highest number on disk beside pattern (a name with
// {part}), counting a file named as a part with an ending after it (a
// spool): a run started without {start} in its names numbers its parts after
// it, so that it never opens an earlier run's part.
struct FoundPart {
    std::string path;
    std::uint64_t number = 0;
};
std::optional<FoundPart> highestPart(const std::string &pattern);

// The names of one output's parts as the run makes them, for another thread
// to read: --serve shows the run's store with --split as the parts so far.
// Every device's PartedSink of the output tells it; each name is kept once.
class PartNames {
  public:
    // pattern: the output's name with {part}, which says whose parts these are.
    explicit PartNames(std::string pattern) : pattern_(std::move(pattern)) {}
    const std::string &pattern() const { return pattern_; }
    void add(const std::string &name);
    std::vector<std::string> names() const;

  private:
    const std::string pattern_;
    mutable std::mutex lock_;
    std::vector<std::string> names_;
};

// Counts the boundaries that passed: reads the host clock once a batch.
class PartClock : public Sink {
  public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;
    // Throws std::invalid_argument when seconds is not a positive number.
    explicit PartClock(double seconds, Now now = std::chrono::steady_clock::now);
    void write(const Batch &batch) override;
    // Boundaries passed between the first batch and the latest one.
    std::uint64_t boundaries() const { return boundaries_; }

  private:
    std::chrono::duration<double> interval_;
    Now now_;
    std::optional<std::chrono::steady_clock::time_point> start_;
    std::uint64_t boundaries_ = 0;
};

// One output, cut into parts where the clock says.
class PartedSink : public Sink {
  public:
    // Makes the first part's sink at once (as the output's factory does, with
    // its errors). pattern: the output's name with {part} (see withPart).
    // hostClock: the device's, for a time column of host time (or nullptr);
    // quit: the process's second signal, for the parts' sinks; run: the run's
    // settings, for theirs; first: the number of the first part.
    PartedSink(const OutputKind &kind, std::string pattern, const OutputSettings &settings,
               const PartClock &clock, const HostClock *hostClock = nullptr, QuitSignal quit = {},
               const RunSettings *run = nullptr, std::uint64_t first = 1);

    void identified(const RunInfo &info) override;
    void begin(const RunInfo &info) override;
    // Throws OutputError, also when the next part cannot be made or this
    // one finished; the part that was being written is finished first.
    void write(const Batch &batch) override;
    // Passed on to the part being written (a sigrok part is finished now,
    // while nothing streams); the part ends with the gap when it holds a pair.
    void lineLost() override;
    // The gap goes to the part after it, made with the next pair.
    void resumed(const LineGap &gap) override;
    void counts(const StreamCounts &c) override;
    void end(DeviceState state, std::string_view reason) override;
    void finish() override;

    // Every part made so far, in order.
    std::vector<PartNote> parts() const override;
    // Tells names the part being written and, from now on, each part's name
    // before its file is made.
    void tell(PartNames &names);

  private:
    std::unique_ptr<Sink> make(std::uint64_t number) const;
    void nextPart();
    void collect();
    void finishPart();

    const OutputKind &kind_;
    std::string pattern_;
    const OutputSettings &settings_;
    const PartClock &clock_;
    const HostClock *hostClock_;
    QuitSignal quit_;
    const RunSettings *run_;
    PartNames *told_ = nullptr;
    std::unique_ptr<Sink> sink_;
    std::uint64_t first_;                // the number of this run's first part
    std::uint64_t part_;                 // the number of the part being written
    std::uint64_t done_;                 // parts first_ to done_ are finished, well or not
    std::vector<std::uint64_t> failed_;  // the parts whose finish() threw
    std::future<void> finishing_;        // part_ - 1, being finished
    std::uint64_t boundaries_ = 0;       // of the clock, when this output last rolled over
    std::optional<RunInfo> info_;
    bool begun_ = false;
    bool holdsPair_ = false;           // the part being written has a pair
    std::optional<LineGap> afterGap_;  // the part ends with this gap; the next one follows it
    bool gapEnds_ = false;             // a gap came after the part's last pair
};

}  // namespace record
