// A file an output writes: created or truncated at once, so that a name that
// cannot be written is reported before the recording starts. Every failure is
// an OutputError that names the file, why, and what to do.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace record {

class OutputFile {
  public:
    // Creates or truncates path; takes over the descriptor fd instead when
    // fd >= 0 (a copy of standard output); "-" without a descriptor is this
    // process's standard output, flushed but never closed. option names the
    // command-line option that chose the file, for the hint of a message.
    // Throws OutputError.
    OutputFile(const std::string &path, int fd, std::string option);
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Throws OutputError when the bytes do not reach the file.
    void write(const char *data, std::size_t size);
    // Flushes and closes, checking each step: a full disk shows up here at the
    // latest. Nothing happens once closed. Throws OutputError.
    void close();
    bool isOpen() const { return file_ != nullptr; }
    // The file, or "standard output".
    const std::string &name() const { return name_; }
    [[noreturn]] void fail(int err) const;

  private:
    std::string name_;
    std::string option_;
    std::FILE *file_ = nullptr;
    bool borrowed_ = false;  // this process's stdout: not ours to close
};

}  // namespace record
