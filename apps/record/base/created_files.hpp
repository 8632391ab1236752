// Files that a device's run created; removed again when the run ends without
// a single sample, so that a failed start leaves nothing behind.
#pragma once

#include <string>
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
    bool keep = false;

  private:
    std::vector<std::string> paths_;
};

}  // namespace record
