#include "csv.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "number.hpp"

namespace record {

namespace {

constexpr std::size_t kBufferSize = 1 << 16;
// A row: two numbers, a comma and a line end.
constexpr std::size_t kMaxRow = 2 * kMaxNumberText + 2;
constexpr char kHeader[] = "time,current_uA\n";

}  // namespace

// The buffer has room for one row beyond kBufferSize: used_ is below that size before each row, so
// write needs no bounds check.
CsvWriter::CsvWriter(const std::string &path, int fd, std::string option, TimeColumn time)
    : file_(fd >= 0 ? "-" : path, fd, std::move(option)), time_(time), buf_(kBufferSize + kMaxRow) {
    std::memcpy(buf_.data(), kHeader, sizeof kHeader - 1);
    used_ = sizeof kHeader - 1;
}

CsvWriter::~CsvWriter() = default;

void CsvWriter::write(std::span<const double> pairs) {
    if (used_ >= kBufferSize) flushBuffer();  // a block that did not fit before
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        char *p = buf_.data() + used_;
        p = time_.write(p, pairs[i]);
        *p++ = ',';
        p = formatNumber(p, pairs[i + 1]);
        *p++ = '\n';
        used_ = static_cast<std::size_t>(p - buf_.data());
        if (used_ >= kBufferSize) flushBuffer();
    }
    if (sync_.due() && file_.isOpen()) {
        flushBuffer();
        file_.sync();
    }
}

void CsvWriter::flushBuffer() {
    if (used_ == 0 || !file_.isOpen()) return;
    // A block that does not reach the file whole (a full disk) leaves the file
    // at its last whole row and stays here, to be written when there is room.
    file_.writeWhole(buf_.data(), used_);
    used_ = 0;
}

void CsvWriter::sync() {
    if (!file_.isOpen()) return;
    flushBuffer();
    file_.sync();
}

void CsvWriter::finish() {
    if (!file_.isOpen()) return;
    flushBuffer();
    file_.close();
}

CsvSink::CsvSink(const std::string &path, int fd, TimeColumn time, std::string option)
    : writer_(path, fd, std::move(option), time) {}

void CsvSink::write(const Batch &batch) {
    writer_.write(batch.pairs);
}

void CsvSink::finish() {
    writer_.finish();
}

}  // namespace record
