// The devices of a recording, each recorded by a session on a thread of its
// own, side by side, while the status line is redrawn.
#pragma once

#include <vector>

#include "json_report.hpp"
#include "parts.hpp"
#include "plan.hpp"
#include "sink.hpp"
#include "status_line.hpp"
#include "summary.hpp"

namespace record {

// watchers[i]: what watches device i's stream besides the status line.
// stdoutFd: standard output for the one output named "-", else -1. Returns
// when every device's run has ended, its report in the plan's order.
// progress: the JSON report to rewrite as the devices go on, or nullptr.
// partNames: told every device's parts of the output it names as they are
// made (Session::tellParts), or nullptr.
std::vector<DeviceReport> recordDevices(const RunPlan &plan,
                                        const std::vector<std::vector<Sink *>> &watchers,
                                        int stdoutFd, StatusBoard &board,
                                        JsonProgress *progress = nullptr,
                                        PartNames *partNames = nullptr);

}  // namespace record
