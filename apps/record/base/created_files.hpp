// Files that a device's run created; removed again when the run ends without
// a single sample, so that a failed start leaves nothing behind. A file of
// the same name from before is moved aside rather than truncated, and put
// back then: nothing is lost before the run has really started.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace record {

class CreatedFiles {
  public:
    CreatedFiles() = default;
    ~CreatedFiles();
    CreatedFiles(const CreatedFiles &) = delete;
    CreatedFiles &operator=(const CreatedFiles &) = delete;
    // Call before opening path for writing.
    void note(const std::string &path);
    // The run has its first sample: the files stay, the ones they replace go.
    void keep();

  private:
    std::vector<std::string> paths_;
    std::vector<std::pair<std::string, std::string>> aside_;  // the file, where it waits
    bool keep_ = false;
};

}  // namespace record
