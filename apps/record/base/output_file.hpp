// A file an output writes: created or truncated at once, so that a name that
// cannot be written is reported before the recording starts. Every failure is
// an OutputError that names the file, why, and what to do.
#pragma once

#include <sys/types.h>

#include <chrono>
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
    // Writes data to the file now, whole or not at all: when the disk is full
    // part-way, a regular file is cut back to its end before, so that it never
    // ends in a torn row, and what follows goes on from there. Throws
    // OutputError (err ENOSPC for a full disk).
    void writeWhole(const char *data, std::size_t size);
    // Hands what is buffered to the kernel, which a killed run then keeps,
    // and for a regular file has the kernel start writing it to the disk
    // without waiting for it (sync_file_range), so that the recording is not
    // held up by a slow disk and a power cut costs only the last few seconds
    // (the file system commits the file's size every few: 5 s on ext4).
    // Throws OutputError.
    void sync();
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
    bool regular_ = false;   // a regular file: sync() also puts it on the disk
    off_t whole_ = 0;        // where the last writeWhole() left the file
};

// When an output is to be synced next: every output hands what it holds to
// the kernel and starts it on its way to the disk about once a second while
// it writes, so that a run killed with SIGKILL costs at most the last second
// or two of each, and a power cut the last few seconds.
class SyncTimer {
  public:
    static constexpr std::chrono::milliseconds kInterval{1000};
    // True once kInterval has passed since the last time it was true.
    bool due() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < kInterval) return false;
        last_ = now;
        return true;
    }

  private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace record
