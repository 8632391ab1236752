// The summary as JSON, for scripts and CI: one object per device and, with
// several, the totals. Values are plain numbers in the units their names end
// with (mean_uA, charge_uC, duration_s); a figure that is not known is null.
// The fields are listed in the README.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "output_file.hpp"
#include "plan.hpp"
#include "signals.hpp"
#include "summary.hpp"

namespace record {

struct JsonContext {
    std::string toolVersion;
    std::string libraryVersion;
    const RunPlan *plan = nullptr;  // the settings and the trigger
    int exitStatus = 0;
    bool running = false;  // a report while the run goes on: no exit status or reason yet
};

// The whole document, ending in a newline.
std::string renderJson(const std::vector<DeviceReport> &reports, const JsonContext &c);

// The JSON file, written whole or not at all: a name that cannot be written
// is reported when it is made, before the recording starts, but the file
// itself appears only at the end, written beside it and renamed into place,
// so an interrupted or killed run leaves a previous report as it was, or the
// one of its last part boundary or gap (JsonProgress); a run that recorded
// nothing leaves it too (see finishReports). "-" is
// standard output; a device or a pipe is written directly.
class JsonFile {
  public:
    // Throws OutputError.
    explicit JsonFile(const std::string &path);
    // Writes the document and puts it in place. Throws OutputError.
    void write(const std::string &document);
    const std::string &path() const { return path_; }
    // A file that write() replaces, not a stream.
    bool replaces() const { return !direct_; }

  private:
    std::string path_;
    std::string target_;  // the file the name leads to
    unsigned mode_ = 0644;
    std::optional<OutputFile> direct_;        // standard output, a device, a pipe
    std::unique_ptr<Unfinished> unfinished_;  // until it is written
};

// The report rewritten while the run goes on, at each part boundary and at
// each gap of any device, so that a run that is killed still leaves its gaps
// and parts: every device as its session last told, the exit statuses and
// reasons null. Only a file is rewritten, never a stream (--json -).
class JsonProgress {
  public:
    JsonProgress(JsonFile &file, JsonContext context, std::size_t devices);
    // Thread-safe. A report that cannot be written now is said once; the one
    // at the end says it again if it still cannot.
    void update(std::size_t device, DeviceReport report);

  private:
    JsonFile &file_;
    JsonContext context_;
    std::mutex lock_;
    std::vector<DeviceReport> reports_;
    bool said_ = false;
};

}  // namespace record
