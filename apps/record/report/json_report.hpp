// The summary as JSON, for scripts and CI: one object per device and, with
// several, the totals. Values are plain numbers in the units their names end
// with (mean_uA, charge_uC, duration_s); a figure that is not known is null.
// The fields are listed in the README.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "output_file.hpp"
#include "plan.hpp"
#include "summary.hpp"

namespace record {

struct JsonContext {
    std::string toolVersion;
    std::string libraryVersion;
    const RunPlan *plan = nullptr;  // the settings and the trigger
    int exitStatus = 0;
};

// The whole document, ending in a newline.
std::string renderJson(const std::vector<DeviceReport> &reports, const JsonContext &c);

// The JSON file, created at once so that an unwritable name is reported before
// the recording starts; "-" is standard output.
class JsonFile {
  public:
    explicit JsonFile(const std::string &path) : file_(path, -1, "--json") {}
    // Writes the document and closes the file. Throws OutputError.
    void write(const std::string &document) {
        file_.write(document.data(), document.size());
        file_.close();
    }
    const std::string &path() const { return file_.name(); }

  private:
    OutputFile file_;
};

}  // namespace record
