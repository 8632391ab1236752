/*
 * Writes through a stdio stream or, for data that must land whole, straight to its descriptor. The
 * constructor settles which stream that is and whether it is a regular file, which writeWhole()
 * and sync() depend on. Outside the destructor, a failed write or flush ends in fail(), which
 * throws. Once close() has run, later calls do nothing.
 */
#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "errors.hpp"

namespace record {

OutputFile::OutputFile(const std::string &path, int fd, std::string option)
    : name_(fd >= 0 || path == "-" ? "standard output" : path), option_(std::move(option)) {
    if (fd < 0 && path == "-") {
        file_ = stdout;
        borrowed_ = true;
        return;
    }
    file_ = fd >= 0 ? ::fdopen(fd, "w") : std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        const int err = errno;
        // fdopen leaves the descriptor open when it fails, and no destructor runs after a
        // constructor throws.
        if (fd >= 0) ::close(fd);
        fail(err);
    }
    struct stat st {};
    regular_ = ::fstat(::fileno(file_), &st) == 0 && S_ISREG(st.st_mode);
}

OutputFile::~OutputFile() {
    if (file_ != nullptr && !borrowed_) std::fclose(file_);
}

void OutputFile::write(const char *data, std::size_t size) {
    if (file_ == nullptr) return;
    errno = 0;
    if (std::fwrite(data, 1, size, file_) != size) fail(errno);
}

void OutputFile::writeWhole(const char *data, std::size_t size) {
    if (file_ == nullptr) return;
    errno = 0;
    // Bytes buffered earlier must go out first, or the direct write below would overtake them.
    if (std::fflush(file_) != 0) fail(errno);
    const int fd = ::fileno(file_);
    if (regular_) whole_ = ::lseek(fd, 0, SEEK_CUR);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing yet reports no error counts as a full disk.
        const int err = n < 0 ? errno : ENOSPC;
        // If 30 of 50 bytes went in after the first 100, this cuts the file back to 100; ftruncate
        // leaves the offset at 130, so it is moved too.
        if (regular_ && whole_ >= 0 && ::ftruncate(fd, whole_) == 0) ::lseek(fd, whole_, SEEK_SET);
        fail(err);
    }
}

void OutputFile::sync() {
    if (file_ == nullptr) return;
    errno = 0;
    if (std::fflush(file_) != 0) fail(errno);
    if (regular_ && ::sync_file_range(::fileno(file_), 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
        fail(errno);
}

void OutputFile::close() {
    if (file_ == nullptr) return;
    // Cleared before the flush, so that a throw leaves the destructor nothing to close twice.
    std::FILE *f = std::exchange(file_, nullptr);
    errno = 0;
    if (std::fflush(f) != 0) {
        const int err = errno;
        if (!borrowed_) std::fclose(f);
        fail(err);
    }
    errno = 0;
    if (!borrowed_ && std::fclose(f) != 0) fail(errno);
}

void OutputFile::fail(int err) const {
    // A file made without an option (a test, a tool of its own) names none.
    const std::string with = option_.empty() ? "" : " with " + option_;
    const std::string hint =
        err == ENOSPC  ? "; free some space or write elsewhere" + with
        : err == EPIPE ? std::string("; the program reading it stopped, what it took is complete")
                       : "; choose another file" + with;
    throw OutputError(
        "cannot write " + name_ + ": " + (err != 0 ? std::strerror(err) : "write error") + hint,
        err);
}

}  // namespace record
