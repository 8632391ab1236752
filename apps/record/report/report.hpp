// The end of a recording: the summary, the warnings, the JSON report and the
// exit status.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "json_report.hpp"
#include "plan.hpp"
#include "summary.hpp"

namespace record {

// The status of the device that failed first; 0 when none did.
int exitStatus(const std::vector<DeviceReport> &reports);

// Prints the summary (or, quiet, only the warnings about lost data) on
// summaryOut and writes the JSON report to json, when there is one. Returns
// the exit status: the devices', or 6 when a report could not be written.
int finishReports(const RunPlan &plan, const std::vector<DeviceReport> &reports,
                  const std::string &toolVersion, const std::string &libraryVersion,
                  std::FILE *summaryOut, JsonFile *json);

}  // namespace record
