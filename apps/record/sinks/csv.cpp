#include "csv.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace record {

namespace {

constexpr std::size_t kBufferSize = 1 << 16;
// A row: two numbers, a comma and a line end.
constexpr std::size_t kMaxRow = 2 * kMaxNumberText + 2;
constexpr char kHeader[] = "time,current_uA\n";

}  // namespace

CsvWriter::CsvWriter(const std::string &path, int fd, std::string option)
    : name_(fd >= 0 ? "standard output" : path),
      option_(std::move(option)),
      buf_(kBufferSize + kMaxRow) {
    std::FILE *f = fd >= 0 ? ::fdopen(fd, "w") : std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        fail(err);
    }
    file_.reset(f);
    std::memcpy(buf_.data(), kHeader, sizeof kHeader - 1);
    used_ = sizeof kHeader - 1;
}

CsvWriter::~CsvWriter() = default;

void CsvWriter::write(std::span<const double> pairs) {
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        char *p = buf_.data() + used_;
        p = formatNumber(p, pairs[i]);
        *p++ = ',';
        p = formatNumber(p, pairs[i + 1]);
        *p++ = '\n';
        used_ = static_cast<std::size_t>(p - buf_.data());
        if (used_ >= kBufferSize) flushBuffer();
    }
}

void CsvWriter::flushBuffer() {
    if (used_ == 0 || !file_) return;
    errno = 0;
    if (std::fwrite(buf_.data(), 1, used_, file_.get()) != used_) fail(errno);
    used_ = 0;
}

void CsvWriter::finish() {
    if (!file_) return;
    flushBuffer();
    errno = 0;
    if (std::fflush(file_.get()) != 0) fail(errno);
    std::FILE *f = file_.release();
    errno = 0;
    if (std::fclose(f) != 0) fail(errno);
}

void CsvWriter::fail(int err) const {
    const std::string hint =
        err == ENOSPC  ? "; free some space or write elsewhere with " + option_
        : err == EPIPE ? std::string("; the program reading it stopped, what it took is complete")
                       : "; choose another file with " + option_;
    throw OutputError(
        "cannot write " + name_ + ": " + (err != 0 ? std::strerror(err) : "write error") + hint,
        err);
}

CsvSink::CsvSink(const std::string &path, int fd) : writer_(path, fd) {}

void CsvSink::write(const Batch &batch) {
    writer_.write(batch.pairs);
}

void CsvSink::finish() {
    writer_.finish();
}

}  // namespace record
