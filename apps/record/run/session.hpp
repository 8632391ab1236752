// One device's recording, from the port to the finished files: opens the port
// (or starts the simulated instrument), waits for the identity reply, makes the
// outputs, sends the settings, starts the stream and stamps the start with the
// host's clock, drains the stream batch by batch into the sinks, stops, and
// finishes every output. Each device runs in a thread of its own; what ends
// one (an unplug, a full disk) leaves the others running.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host_clock.hpp"
#include "parts.hpp"
#include "plan.hpp"
#include "sink.hpp"
#include "summary.hpp"

namespace record {

class Session {
  public:
    // watchers: sinks that see the whole stream as it comes, whatever a
    // trigger saves (the status line, the live view). stdoutFd: standard
    // output's descriptor for an output named "-", else -1. say: prints a
    // line of its own on standard error. start: the recording's, which every
    // device's session shares.
    Session(const RunPlan &plan, const DevicePlan &device, std::vector<Sink *> watchers,
            int stdoutFd, std::function<void(const std::string &)> say, RecordingStart start);
    // The whole run; never throws. A failure is said at once.
    DeviceReport run();
    // Has the report as it stands told at each part boundary (and again
    // shortly after, its part finished) and at each gap; a run without either
    // leaves an earlier report as it was until its end.
    void reportProgress(std::function<void(DeviceReport)> tell) { progress_ = std::move(tell); }
    // Has the parts of the output named names.pattern() told as they are
    // made (--split); names outlives the run.
    void tellParts(PartNames &names) { partNames_ = &names; }

  private:
    const RunPlan &plan_;
    const DevicePlan &device_;
    std::vector<Sink *> watchers_;
    int stdoutFd_;
    std::function<void(const std::string &)> say_;
    RecordingStart start_;
    std::function<void(DeviceReport)> progress_;
    PartNames *partNames_ = nullptr;
};

}  // namespace record
