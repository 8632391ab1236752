// A directory of the test's own under the system's temporary directory,
// removed with everything in it when the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace record_test {

class ScratchDir {
  public:
    explicit ScratchDir(const std::string &prefix = "quelta-record") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
        root_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::filesystem::path &path() const { return root_; }
    std::filesystem::path operator/(const std::string &name) const { return root_ / name; }
    std::string file(const std::string &name) const { return (root_ / name).string(); }
    // Writes a file of that name holding text; its path.
    std::string write(const std::string &name, const std::string &text) const {
        std::ofstream(root_ / name) << text;
        return file(name);
    }
    // The names in it, in no particular order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(root_))
            out.push_back(e.path().filename());
        return out;
    }

  private:
    std::filesystem::path root_;
};

// The whole file.
inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace record_test
