// --reconnect: a source that outlives its instrument's line. When the line
// goes it closes the port, waits for the same instrument to come back, opens
// it again with the same settings, starts it and goes on. Nothing is made up
// for the gap; each new run's device time is placed on the recording's
// timeline by the host clock at its start (the instrument's time restarts
// with it), and never before the last pair already handed out, so the times
// keep increasing. Its clock stamps are placed with its rows and carry the
// run's number, so that the host clock fits each run on its own on the one
// timeline. The counts go on from where they were.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plan.hpp"
#include "source.hpp"

namespace record {

class ReconnectingSource : public Source {
  public:
    using Clock = std::chrono::steady_clock;
    // Waits for the instrument and opens it again, with its settings sent: a
    // source to start; nullptr when giveUp() held first. It says and retries
    // the attempts to open that fail itself. retry: the last one it gave could
    // not be started, so it waits for the ports to change (or a while) first.
    using Reopen =
        std::function<std::unique_ptr<Source>(const std::function<bool()> &giveUp, bool retry)>;
    using Say = std::function<void(const std::string &)>;

    // first: the instrument as first opened, started through this source.
    // tick: seconds per device time unit.
    ReconnectingSource(Source &first, Reopen reopen, double tick, Say say,
                       std::chrono::milliseconds startTimeout = std::chrono::seconds(3));

    const std::string &label() const override { return label_; }
    void start() override;
    StreamStatus status() override;
    void wait(int samples, std::chrono::milliseconds timeout) override;
    Batch take(uint64_t maxSamples) override;
    Batch rest() override;
    bool full() const override { return source_ != nullptr && source_->full(); }
    const StreamStatus &lastStatus() const override { return status_; }
    void close() override;

    bool reconnects() const override { return true; }
    bool reconnect(std::optional<Clock::time_point> deadline) override;
    const LineGap *gapBefore() const override { return fresh_ ? &gaps_.back() : nullptr; }

    // Every gap so far, in order.
    const std::vector<LineGap> &gaps() const { return gaps_; }

  private:
    // The batch on the recording's timeline.
    Batch placed(const Batch &b);
    StreamStatus counted(StreamStatus s) const;
    // Starts the reopened instrument and waits for its start reply; false when
    // it does not come (said) or giveUp() held.
    bool started(Source &next, const std::function<bool()> &giveUp);

    Source *source_;                 // the instrument now; none while waiting
    std::unique_ptr<Source> owned_;  // the one opened again, once there is one
    Reopen reopen_;
    double tick_;
    Say say_;
    std::chrono::milliseconds startTimeout_;
    std::string label_;

    StreamStatus status_;
    StreamCounts before_;  // of the instruments' runs before this one
    Clock::time_point firstStart_;
    Clock::time_point runStart_;
    bool anyPair_ = false;
    double firstTime_ = 0;  // device time of the recording's first pair
    double lastTime_ = 0;   // of the last pair handed out, on the recording's timeline
    double offset_ = 0;     // added to the device time of the current run
    bool placing_ = false;  // the current run's first pair is still to come
    bool fresh_ = false;    // the last take's batch was that pair's
    std::vector<LineGap> gaps_;
    Clock::time_point wentAt_;
    std::vector<double> pairs_;
};

class PortWatch;

// The Reopen of an instrument on a port: waits with the watch for the port to
// be there, opens it and sends the settings; an attempt that fails is said
// (once for each different failure) and made again once the ports change.
ReconnectingSource::Reopen reopenPort(PortWatch &watch, const DeviceSettings &settings,
                                      ReconnectingSource::Say say);

class Device;
class Sink;

// --reconnect: a port that is not there at the start is waited for, as one
// that went away would be (the watchers hear that the line is lost, so the
// status line, the page and the metrics say so); an attempt to open it that
// fails is said and made again when the ports change. False when a signal
// came first. Any other failure to open it ends the run as without
// --reconnect: throws it.
bool openWhenThere(std::optional<Device> &device, const std::string &port,
                   const std::vector<Sink *> &watchers, const ReconnectingSource::Say &say);

}  // namespace record
