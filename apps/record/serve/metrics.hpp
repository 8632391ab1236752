// The live figures of a recording as Prometheus reads them. Each device's
// session feeds a LiveDevice batch by batch, as it feeds the status line; the
// server's threads take snapshots of them (a mutex held for a copy, never
// across any I/O) and render them, with this process's own figures, in the
// Prometheus text exposition format 0.0.4:
//
//   quelta_up, quelta_link_state{state}     is it streaming; which state it is in
//   quelta_current_amperes                  the newest pair's current
//   quelta_current_mean_amperes             mean over the pairs since the previous
//                                           scrape (NaN when none came)
//   quelta_charge_coulombs_total            charge drawn: where the current is positive
//   quelta_charge_returned_coulombs_total   where it is negative (a reverse current)
//   quelta_samples_received_total, quelta_samples_lost_total, quelta_bytes_discarded_total
//   quelta_reconnections_total              --reconnect: times the instrument came back
//   process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
//   process_start_time_seconds, process_open_fds, process_max_fds
//
// Every device series carries the labels port (as given to --port; the
// simulator's pseudo-terminal without one) and firmware ("" until the identity
// reply). The mean's window is shared: every scrape, from whichever scraper,
// starts a new one.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sink.hpp"

namespace record {

// One device as a scrape sees it.
struct DeviceSnapshot {
    std::string port;
    std::string firmware;
    DeviceState state = DeviceState::Connecting;
    double currentAmperes = 0;    // the newest pair's; 0 before any
    double meanAmperes = 0;       // over the window; NaN when it holds no pair
    double drawnCoulombs = 0;     // integral of the positive currents
    double returnedCoulombs = 0;  // integral of the negative ones, as a positive figure
    uint64_t samples = 0;
    uint64_t lost = 0;
    uint64_t discarded = 0;
    uint64_t reconnections = 0;
};

// What a device's session tells the server. Written by the session thread,
// read by the server's; every member function may be called from any thread.
class LiveDevice : public Sink {
  public:
    // port: the label until connected() says otherwise.
    explicit LiveDevice(std::string port = "");

    // The identity reply came: the port as given, and the firmware.
    void identified(const RunInfo &info) override;
    // The stream started.
    void begin(const RunInfo &info) override;
    void write(const Batch &batch) override;
    void counts(const StreamCounts &c) override;
    void end(DeviceState state, std::string_view reason) override;
    void lineLost() override;
    void resumed(const LineGap &gap) override;

    // A copy of the figures. newWindow: the mean's window starts anew (a
    // scrape); false leaves it (the index page).
    DeviceSnapshot snapshot(bool newWindow);

  private:
    std::mutex lock_;
    DeviceSnapshot s_;
    double tick_ = RunInfo{}.tick;
    // µA times device units.
    double drawn_ = 0;
    double returned_ = 0;
    double windowSum_ = 0;
    uint64_t windowPairs_ = 0;
};

// This process's figures from /proc/self; a figure that cannot be read is
// left out.
struct ProcessFigures {
    std::optional<double> cpuSeconds;
    std::optional<double> residentBytes;
    std::optional<double> virtualBytes;
    std::optional<double> startTimeSeconds;  // since the Unix epoch
    std::optional<double> openFds;
    std::optional<double> maxFds;
};
ProcessFigures processFigures();

// The exposition of the devices and the process figures; each metric family
// once, with its HELP and TYPE lines, one sample per device.
std::string renderMetrics(std::span<const DeviceSnapshot> devices, const ProcessFigures &process);

// A label value as the text format writes it between its quotes: valid UTF-8,
// control characters other than the line end replaced.
std::string escapeLabelValue(std::string_view value);
// A sample value: shortest round-trip form, NaN, +Inf, -Inf.
std::string formatValue(double v);

}  // namespace record
